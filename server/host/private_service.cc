#include "host/private_service.h"

// The service over the core of this build.
#include "core/service.h"
template class PrivateAPIServiceOver<TarvoService>;
