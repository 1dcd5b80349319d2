/*
 * Builds the motion message by walking all sixteen region numbers, so that inactive regions appear
 * too, as zeros.
 */
#include "tools/camsim/camera.h"

namespace camsim {

std::string MotionMessage(const std::vector<MotionRegion>& active) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Message><VideoMotion>";
  for (int i = 0; i < 16; ++i) {
    const MotionRegion* region = nullptr;
    for (const MotionRegion& r : active) {
      // No break: when two entries share an index the last one wins. An entry whose index is
      // outside 0..15 is not written.
      if (r.index == i) region = &r;
    }
    text += "<Region" + std::to_string(i) + ">";
    if (region != nullptr) {
      text += "1(" + std::to_string(region->left) + "," + std::to_string(region->top) + ")(" +
              std::to_string(region->right) + "," + std::to_string(region->bottom) + ")";
    } else {
      text += "0(0,0)(0,0)";
    }
    text += "</Region" + std::to_string(i) + ">";
  }
  text += "</VideoMotion></Message>";
  return text;
}

}  // namespace camsim
