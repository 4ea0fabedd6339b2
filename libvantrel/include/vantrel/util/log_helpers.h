#pragma once
// Named loggers shared by the whole process, used through untyped handles
// with printf-style formats.

#define VT_LOG_FACADE_NAMESPACE vtlog
#include <vantrel/util/log_facade.inc>
#undef VT_LOG_FACADE_NAMESPACE
