// Decoded pictures for the host: the picture callback's description of a picture, and the one-shot
// request's BGRA copy, scaled once by libswscale with the filter the window's blits use.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/exports.h"

struct ClientRecord;
struct H264Picture;
struct MediaFrameHeader;

// The callback's view of a decoded picture of the client's codec and the frame it came from.
KVNET_PICTURE DescribePicture(const H264Picture& picture, const MediaFrameHeader& frame, int32_t codec);

// The picture as BGRA (stride width * 4, alpha 255) of width x height (0 x 0: its own size). False
// (with a log line for client) when libswscale refuses the sizes or fails.
bool ScaleToBgra(const ClientRecord* client, const H264Picture& picture, int32_t width, int32_t height,
                 std::vector<uint8_t>* bgra, int32_t* out_width, int32_t* out_height);

// Hands the picture to the client's picture callback and serves a waiting picture request with it.
void ServeHostPicture(ClientRecord* client, const H264Picture& picture, const MediaFrameHeader& frame);
