// The moving test picture: colour bars that scroll, a bouncing box, a noise band that changes every
// frame (so that an encoder has to spend its bit rate) and the frame index in large seven-segment
// digits at the top left, so that a viewer sees which frame is shown.
#pragma once

#include <cstdint>
#include <vector>

namespace camsim {

// Planar Y'CbCr, 8 bits, full width luma; chroma halved horizontally, and vertically too for 4:2:0.
struct Picture {
  int width = 0;
  int height = 0;
  bool chroma_full_height = false;  // true: 4:2:2, false: 4:2:0
  std::vector<uint8_t> y, u, v;

  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return chroma_full_height ? height : (height + 1) / 2; }
  void Allocate(int w, int h, bool full_height_chroma);
};

// noise_percent: share of the picture height (0..100) filled with fresh noise each frame.
void DrawTestPicture(Picture& picture, uint64_t index, int noise_percent);

}  // namespace camsim
