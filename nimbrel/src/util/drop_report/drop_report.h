#pragma once
// The drop report lives in the SDK (vantrel/util/drop_report.h), where the
// transports reach it too; this name stays for the cloud blocks.

#include <vantrel/util/drop_report.h>

using DropReport = vtr::DropReport;
