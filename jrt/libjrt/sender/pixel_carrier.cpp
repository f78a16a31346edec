#include "jrt/libjrt/sender/sender_types.h"

pixel_carrier::~pixel_carrier() {
  for (output& out : outputs) {
    if (out.data && out.free_fn) out.free_fn(out.data);
  }
  if (m_pixels && m_free) m_free(m_pixels);
}
