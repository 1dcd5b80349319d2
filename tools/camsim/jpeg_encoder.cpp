/*
 * Turns one planar YUV picture into a complete JPEG held in a string, by one of two routes. Encode
 * hands the planes to the TurboJPEG compressor made by Open, unless the settings ask for a restart
 * interval; then EncodeWithRestart feeds the same planes to the libjpeg interface as raw rows.
 * Neither route converts colours or resamples chroma. Open has to come first, since it stores the
 * settings both routes read. A failed encode returns false and leaves the caller's string as it
 * was.
 */
#include "tools/camsim/jpeg_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "tools/camsim/picture.h"

namespace camsim {

JpegEncoder::~JpegEncoder() = default;

bool JpegEncoder::Open(const JpegSettings& settings, std::string* error) {
  settings_ = settings;
  turbo_.reset(tjInitCompress());
  if (turbo_ == nullptr) {
    *error = "libturbojpeg: cannot create a compressor";
    return false;
  }
  return true;
}

bool JpegEncoder::Encode(const Picture& picture, std::string* jpeg) {
  if (settings_.restart_interval > 0) return EncodeWithRestart(picture, jpeg);
  const unsigned char* planes[3] = {picture.y.data(), picture.u.data(), picture.v.data()};
  const int strides[3] = {picture.width, picture.chroma_width(), picture.chroma_width()};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int sampling = picture.chroma_full_height ? TJSAMP_422 : TJSAMP_420;
  // With out null and no flags set, the library allocates the buffer itself, so it goes back
  // through tjFree on success and failure alike. The strides equal the plane widths, so rows must
  // be packed without padding.
  int rc = tjCompressFromYUVPlanes(turbo_.get(), planes, picture.width, strides, picture.height, sampling, &out, &size,
                                   settings_.quality, 0);
  if (rc != 0 || out == nullptr) {
    if (out != nullptr) tjFree(out);
    return false;
  }
  jpeg->assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return true;
}

namespace {
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};
// libjpeg's error_exit must not return, and its default ends the process, so this jumps back into
// EncodeWithRestart. The cast holds because base is the first member of ErrorManager.
void OnError(j_common_ptr info) { longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
void OnMessage(j_common_ptr, int) {}
}  // namespace

bool JpegEncoder::EncodeWithRestart(const Picture& picture, std::string* jpeg) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnError;
  err.base.emit_message = OnMessage;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  // The order matters: jpeg_set_defaults works from in_color_space, and jpeg_set_colorspace writes
  // default sampling factors, so this picture's factors have to be set after it and before
  // jpeg_start_compress.
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, settings_.quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = static_cast<unsigned int>(settings_.restart_interval);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = picture.chroma_full_height ? 1 : 2;
  for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);

  // Raw data goes in by iMCU rows: 16 (4:2:0) or 8 (4:2:2) luma rows at a time, each row padded to
  // whole 8x8 blocks (the DCT reads that far). Rows beyond the picture repeat its last row, columns
  // beyond it the last column.
  const int mcu_rows = cinfo.comp_info[0].v_samp_factor * DCTSIZE;
  const int chroma_rows = DCTSIZE;
  const int cw = picture.chroma_width();
  const int ch = picture.chroma_height();
  // Rounded up to whole 16-pixel MCUs: a width of 1000 gives 1015 / 16 = 63, so 1008 luma and 504
  // chroma bytes per row.
  const int luma_pad = (picture.width + 15) / 16 * 16;
  const int chroma_pad = luma_pad / 2;
  std::vector<uint8_t> buffer_y(static_cast<size_t>(mcu_rows) * luma_pad);
  std::vector<uint8_t> buffer_u(static_cast<size_t>(chroma_rows) * chroma_pad);
  std::vector<uint8_t> buffer_v(static_cast<size_t>(chroma_rows) * chroma_pad);
  std::vector<JSAMPROW> rows_y(mcu_rows), rows_u(chroma_rows), rows_v(chroma_rows);
  JSAMPARRAY planes[3] = {rows_y.data(), rows_u.data(), rows_v.data()};
  auto copy_row = [](uint8_t* dst, const uint8_t* src, int width, int padded) {
    std::memcpy(dst, src, width);
    std::memset(dst + width, src[width - 1], padded - width);
  };
  // jpeg_write_raw_data moves next_scanline on by mcu_rows. At 4:2:0 and height 1080 the last of
  // 68 passes starts at 1072, and its rows 1080 to 1087 repeat row 1079.
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y0 = static_cast<int>(cinfo.next_scanline);
    for (int i = 0; i < mcu_rows; ++i) {
      int y = std::min(y0 + i, picture.height - 1);
      rows_y[i] = &buffer_y[static_cast<size_t>(i) * luma_pad];
      copy_row(rows_y[i], &picture.y[static_cast<size_t>(y) * picture.width], picture.width, luma_pad);
    }
    const int c0 = picture.chroma_full_height ? y0 : y0 / 2;
    for (int i = 0; i < chroma_rows; ++i) {
      int y = std::min(c0 + i, ch - 1);
      rows_u[i] = &buffer_u[static_cast<size_t>(i) * chroma_pad];
      rows_v[i] = &buffer_v[static_cast<size_t>(i) * chroma_pad];
      copy_row(rows_u[i], &picture.u[static_cast<size_t>(y) * cw], cw, chroma_pad);
      copy_row(rows_v[i], &picture.v[static_cast<size_t>(y) * cw], cw, chroma_pad);
    }
    jpeg_write_raw_data(&cinfo, planes, static_cast<JDIMENSION>(mcu_rows));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  jpeg->assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return true;
}

}  // namespace camsim
