#include "host/public_service.h"

// The service over the core of this build; without the core (a tree where it is not built yet)
// only the template exists.
#if __has_include("core/service.h")
#include "core/service.h"
template class PublicServiceOver<TarvoService>;
#endif
