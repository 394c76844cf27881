// The stand-in catches what would corrupt GPU memory, so the other suites can rely on it.
#include <thread>

#include "gpu_fixture.h"
#include "gpu_launch.h"

namespace {

class StandinTest : public GpuTest {
 protected:
  void TearDown() override {
    cuda_standin::clear_violations();  // these tests provoke them on purpose
    GpuTest::TearDown();
  }
};

TEST_F(StandinTest, CopiesOutsideAnAllocationOrAfterFreeAreRefusedAndReported) {
  CUdeviceptr p = 0;
  ASSERT_EQ(cuMemAlloc(&p, 64), CUDA_SUCCESS);
  Bytes host(128);
  EXPECT_EQ(cuMemcpyHtoD(p, host.data(), 65), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyHtoD(p + 60, host.data(), 8), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyHtoD(p, host.data(), 64), CUDA_SUCCESS);
  ASSERT_EQ(cuMemFree(p), CUDA_SUCCESS);
  EXPECT_EQ(cuMemcpyDtoH(host.data(), p, 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemFree(p), CUDA_ERROR_INVALID_VALUE);
  const auto v = cuda_standin::violations();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_NE(v[0].find("past the end"), std::string::npos) << v[0];
  EXPECT_NE(v[2].find("after free"), std::string::npos) << v[2];
}

TEST_F(StandinTest, KernelAccessOutsideItsPictureFailsTheLaunch) {
  const CuTexture& small = texture(8, 2);
  const CuTexture& big = texture(8, 8, kDepth16);
  // Eight rows asked of a picture that holds three.
  EXPECT_EQ(cuda_call_bitdepth(kernels().to16_kernel.function, small.dptr, big.dptr, static_cast<int>(small.pitch),
                               static_cast<int>(big.pitch), 8, 12),
            CUDA_ERROR_ILLEGAL_ADDRESS);
  const auto v = cuda_standin::violations();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].rfind("uint8_to_uint16: read", 0), 0u) << v[0];
}

TEST_F(StandinTest, WorkWithoutACurrentContextIsRefused) {
  CUcontext popped = nullptr;
  ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuCtxPushCurrent(popped), CUDA_SUCCESS);
  // The stack is per thread: another thread has no context until it pushes one.
  CUresult other = CUDA_SUCCESS;
  std::thread([&] { other = cuMemAlloc(&p, 16); }).join();
  EXPECT_EQ(other, CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(StandinTest, FreeMemoryFollowsLiveAllocations) {
  size_t free0 = 0, total = 0;
  ASSERT_EQ(cuMemGetInfo(&free0, &total), CUDA_SUCCESS);
  CUdeviceptr p = 0;
  ASSERT_EQ(cuMemAlloc(&p, 1 << 20), CUDA_SUCCESS);
  size_t free1 = 0;
  ASSERT_EQ(cuMemGetInfo(&free1, &total), CUDA_SUCCESS);
  EXPECT_EQ(free0 - free1, size_t{1} << 20);
  ASSERT_EQ(cuMemFree(p), CUDA_SUCCESS);
}

TEST_F(StandinTest, InjectedFailureHitsTheChosenCallOnly) {
  cuda_standin::fail("cuMemAlloc", CUDA_ERROR_OUT_OF_MEMORY, 1, 1);
  CUdeviceptr a = 0, b = 0, c = 0;
  EXPECT_EQ(cuMemAlloc(&a, 16), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc(&b, 16), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAlloc(&c, 16), CUDA_SUCCESS);
  cuMemFree(a);
  cuMemFree(c);
}

TEST_F(StandinTest, ModuleWhoseEntryHasNoTwinIsRefused) {
  static const char kPtx[] = ".version 8.0\n.target sm_75\n.address_size 64\n.visible .entry nothing_like_it(\n)\n{\nret;\n}\n";
  CUmodule m = nullptr;
  EXPECT_EQ(cuModuleLoadData(&m, kPtx), CUDA_ERROR_INVALID_PTX);
  EXPECT_EQ(cuModuleLoadData(&m, "not ptx"), CUDA_ERROR_INVALID_PTX);
}

}  // namespace
