#include "host/private_service.h"

#if __has_include("core/service.h")
#include "core/service.h"
template class PrivateAPIServiceOver<TarvoService>;
#endif
