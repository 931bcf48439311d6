// ipcq's exit statuses: what scripts that run it test for.
#pragma once

constexpr int EXIT_STATUS_OK = 0;
// A bad command line, a service that is missing or failed, a failed write.
constexpr int EXIT_STATUS_USAGE_ERROR = 10;
constexpr int EXIT_STATUS_NO_SERVICE_MANAGER = 20;
