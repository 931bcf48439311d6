// The demo services: the names ipcd-demo registers, in the order it registers
// them, their interface descriptors and their codes. ipcd-run waits for these
// names and the tests use them; a test holds docs/ipcd-demo.1 and
// scripts/ci-install.sh to this table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace demo {

// Indices into SERVICES.
enum ServiceIndex : size_t { CLOCK, ECHO, SETTINGS, LAUNCHER, TIMER, SERVICE_COUNT };

struct Service {
    const char* name;
    const char* descriptor;  // empty: the service has none
};

inline constexpr Service SERVICES[SERVICE_COUNT] = {
    {"clock", "demo.IClock"},       {"echo", "demo.IEcho"}, {"settings", "demo.ISettings"},
    {"launcher", "demo.ILauncher"}, {"timer", ""},
};

// clock
constexpr uint32_t CLOCK_CURRENT_TIME = 1;
constexpr uint32_t CLOCK_UPTIME = 2;
// settings
constexpr uint32_t SETTINGS_PUT = 1;
constexpr uint32_t SETTINGS_GET = 2;
constexpr uint32_t SETTINGS_REMOVE = 3;
constexpr uint32_t SETTINGS_COUNT = 4;
// launcher
constexpr uint32_t LAUNCHER_START = 1;

}  // namespace demo
