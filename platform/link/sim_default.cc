// Compiled into every target that links tarvo_sim: names one of its symbols, so that the library
// (and with it the default platform factory it installs when it loads) stays linked even when the
// target itself calls nothing of the simulated machine and the linker drops unused libraries.
extern "C" int tarvo_sim_default_platform_anchor;

namespace {
[[gnu::used]] int* const kSimAnchor = &tarvo_sim_default_platform_anchor;
}  // namespace
