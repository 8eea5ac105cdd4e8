#pragma once

// The server run: start-up in its fixed order with an undo callback for every acquired resource,
// serving until a stop request, and the ordered shutdown.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

// Results (the Windows exit code reported with "stopped" in brackets):
inline constexpr int kRunOk = 0;                // normal end after a stop request (0)
inline constexpr int kRunNoDriver = -19;        // no kernel interface (55)
inline constexpr int kRunNoConfig = -9;         // the configuration store was not created (6)
inline constexpr int kRunNotifyFailed = -22;    // device notifications not registered (6)
inline constexpr int kRunServerFailed = -5;     // the gRPC server was not built (1)
inline constexpr int kRunConfigNotSaved = -29;  // the last configuration save of the stop failed (29)

[[nodiscard]] int run_server();
