// Faults read from the rig file named by L4T_V4L2_RIG when the stand-in loads, for processes
// the tests do not drive directly. The file here fails the second QUERYCAP with EIO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libv4l2.h>
#include <linux/videodev2.h>

#include <cerrno>

#include "l4t_v4l2.h"

namespace {

int querycap_errno() {
  const int fd = v4l2_open(L4T_DECODER_DEVICE, O_RDWR);
  EXPECT_GE(fd, 0);
  v4l2_capability cap{};
  const int rc = v4l2_ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 ? 0 : errno;
  v4l2_close(fd);
  return rc;
}

TEST(RigFile, SkipsThenFailsOnce) {
  EXPECT_EQ(0, querycap_errno());
  EXPECT_EQ(EIO, querycap_errno());
  EXPECT_EQ(0, querycap_errno());
}

}  // namespace
