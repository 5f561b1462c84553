// A plug-in whose Open gives no page.
class CPagina;
class CDatiGlobali;

extern "C" __attribute__((visibility("default"))) CPagina* Open(CDatiGlobali*, const char*) {
  return nullptr;
}
