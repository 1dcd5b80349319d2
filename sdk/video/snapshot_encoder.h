// The snapshot JPEG encoder: a planar 4:2:0 picture in, a baseline JFIF file out.
//
// Three components without chroma subsampling (the chroma is repeated 2 x 2), the example
// quantisation tables of ITU-T T.81 (K.1, K.2) scaled to 30 %, a single-precision AAN forward DCT and
// the example Huffman tables (K.3 to K.6). Segment layout of every file, offsets in bytes:
//   0 SOI, 2 APP0 (JFIF 1.01), 20 DQT luminance, 89 DQT chrominance, 158 SOF0, 177 DHT luminance DC,
//   210 DHT chrominance DC, 243 DHT luminance AC, 426 DHT chrominance AC, 609 SOS, 623 entropy-coded
//   data, then EOI.
// Sizes that are not a multiple of 8 are coded as whole blocks with the last row and column
// repeated; the frame header states the true size. The encoder keeps no state between pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct H264Picture;

// The largest side a JPEG frame header can state.
constexpr int32_t kJpegMaxSide = 65535;

// Encodes the picture into *output, which ends up holding exactly the file's bytes. The buffer starts
// at luma_stride x height bytes and grows when the file needs more. Chroma rows are chroma_stride
// bytes apart (the decoder's own chroma line size, which need not be half the luma stride). Returns
// the file's length, or 0 (output emptied) for a missing plane, a side outside 1..kJpegMaxSide or a
// stride shorter than its row.
size_t EncodeJpeg(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride, int32_t chroma_stride,
                  int32_t width, int32_t height, std::vector<uint8_t>* output);

// The same for a decoded H.264 picture.
size_t EncodeJpeg(const H264Picture& picture, std::vector<uint8_t>* output);
