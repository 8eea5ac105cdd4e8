#include "host/private_service.h"

#if TARVO_HAVE_CORE
#include "core/service.h"
template class PrivateAPIServiceOver<TarvoService>;
#endif
