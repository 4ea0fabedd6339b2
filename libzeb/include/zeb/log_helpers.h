#pragma once
// Named loggers shared by the whole process, used through untyped handles
// with printf-style formats: the client library's copy of the logging facade.
// It shares one logger table with `vtlog`.

#define VT_LOG_FACADE_NAMESPACE zeb
#include <vantrel/util/log_facade.inc>
#undef VT_LOG_FACADE_NAMESPACE
