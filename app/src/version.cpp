namespace telvano::app {
const char* version() { return TELVANO_VERSION; }
}  // namespace telvano::app
