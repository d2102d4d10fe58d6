# The test that keeps several processors busy the longest (its pages through
# the renderer's thread pool and the CPU Vulkan device's threads, and the
# peers): about 4.5 processors over its time at ctest -j4, so it holds four of
# ctest's slots. ctest starts a test of several slots only when that many are
# free at once, which after the start happens only as the run ends: it is
# started first, before the costliest test of one slot. (The other tests that
# keep 3 to 5 busy for 2 to 30 s are left at one slot: held to their
# processors, they waited for the end of the run and ran one after another.)
set_tests_properties([==[EndToEndXpsOutput.SuiteFilesWrittenAsBothFlavoursDrawAlike]==]
  PROPERTIES PROCESSORS 4 COST 10000)
