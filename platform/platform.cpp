// Anchors the platform archive; the layer's code lives in the files beside this one.
namespace zyk::platform {
int layer_version() { return 1; }
}  // namespace zyk::platform
