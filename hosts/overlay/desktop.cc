/*
 * Captures an X display's root window into a Frame and writes a Frame out as a PNG file. The two
 * functions share no state, just the pixel layout: one 32-bit word per pixel with red in bits 16
 * to 23, green below it and blue lowest. Both report failure by returning false with a reason in
 * *why, and a failed capture leaves *out unchanged.
 */
#include "hosts/overlay/desktop.h"

#include <png.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kyx::overlay_host {

bool ReadDesktop(const std::string& display, Frame* out, std::string* why) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // Taken before the error check because xcb_connect returns a non-null object even on failure,
  // and that object must be disconnected too.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> hold(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) {
    *why = "cannot connect to display " + display;
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
  if (image == nullptr) {
    *why = "cannot read the root window of " + display;
    return false;
  }
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> imageHold(image, std::free);
  const int length = xcb_get_image_data_length(image);
  // This also guarantees that the copy below fills the pixel vector exactly: 1920 x 1080 needs
  // 8294400 bytes.
  if (length != int(w) * int(h) * 4) {
    *why = "the root window's pixels are not 32 bits each";
    return false;
  }
  Frame frame;
  frame.width = w;
  frame.height = h;
  frame.pixels.resize(size_t(w) * h);
  std::memcpy(frame.pixels.data(), xcb_get_image_data(image), size_t(length));
  // The top byte carries no colour, so it is forced to opaque.
  for (uint32_t& p : frame.pixels) p |= 0xFF000000u;
  *out = std::move(frame);
  return true;
}

bool WritePng(const Frame& frame, const std::string& path, std::string* why) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.pixels.size() < size_t(frame.width) * size_t(frame.height)) {
    *why = "no picture to write";
    return false;
  }
  std::vector<uint8_t> rgb(size_t(frame.width) * frame.height * 3);
  for (size_t i = 0; i < size_t(frame.width) * frame.height; ++i) {
    // 0xFF112233 becomes the bytes 0x11, 0x22, 0x33; the top byte is dropped.
    const uint32_t p = frame.pixels[i];
    rgb[i * 3] = static_cast<uint8_t>(p >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(p);
  }
  png_image image;
  // libpng's simplified API expects a zeroed structure with its version set before use.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), frame.width * 3, nullptr) == 0) {
    *why = std::string("cannot write ") + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace kyx::overlay_host
