#pragma once
// The redaction helpers are public, so that transport plug-ins mask secrets
// the same way.
#include <zeb/redaction.h>
