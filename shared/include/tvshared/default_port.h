#pragma once

// The TCP port on 127.0.0.1 where the service listens and the client connects unless told
// another (the service's -p, the client's --daemon-port).

namespace tvshared {

inline constexpr int kDefaultPort = 50056;

}  // namespace tvshared
