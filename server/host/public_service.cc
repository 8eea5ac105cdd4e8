#include "host/public_service.h"

// The service over the core of this build; without the core (a tree where it is not built yet)
// only the template exists.
#if TARVO_HAVE_CORE
#include "core/service.h"
template class PublicServiceOver<TarvoService>;
#endif
