// Logos whose pixels would take more memory than a document may spend are refused at upload.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "store/db.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

// Builds a white PNG of each case's size, posts it to the live server as the shop logo, and checks
// the answer against the name left in the settings row.
std::string png_of(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(LogoLimits, SidesAbove4000PixelsOrMoreThan3MiBDecodedAreRefused) {
  TestServer server;
  auto admin = server.admin();
  store::Db db = store::get_db();
  struct Case {
    int width, height;
    int status;
  };
  // At four bytes a pixel 1024x768 takes 3,145,728 bytes, exactly 3 MiB, and passes; 1000x1000
  // takes 4,000,000 and is refused, though at three bytes a pixel it would fit.
  for (Case c : {Case{4001, 8, 400}, Case{8, 4001, 400}, Case{1000, 1000, 400}, Case{4000, 8, 200}, Case{1024, 768, 200}}) {
    // Emptied before each case so that a name found afterwards comes from this upload.
    db.execute("UPDATE settings SET logo = '' WHERE id = 1");
    httplib::MultipartFormDataItems items = {{"logo", png_of(c.width, c.height), "logo.png", "image/png"}};
    auto reply = admin.post_multipart("/settings/upload-logo", items);
    EXPECT_EQ(reply.status, c.status) << c.width << "x" << c.height << " " << reply.body;
    EXPECT_EQ(db.scalar("SELECT logo FROM settings WHERE id = 1").as_text().empty(), c.status != 200)
        << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace lojix::testing
