# Tests that keep several processors busy (the renderer's thread pool and the
# CPU Vulkan device's threads, or several peers at once), measured as CPU time
# over wall time at ctest -j4: each holds that many of ctest's slots.
set_tests_properties(
  [==[EndToEndXpsOutput.SuiteFilesWrittenAsBothFlavoursDrawAlike]==]
  [==[TransformRender.SuiteSoftMasksConvertedDrawAsBefore]==]
  [==[Files/SuiteRoads.BothRoadsGiveTheSameBytes/poster_icc_cmyk_smask_rtl  # GetParam() = "poster-icc-cmyk-smask-rtl.pdf"]==]
  [==[VornPipeline.OneImageHoldsTheFrameBuffersSamples]==]
  [==[validation.VornPipeline.OneImageHoldsTheFrameBuffersSamples]==]
  [==[VornPipeline.RenderersOnSeveralThreads]==]
  [==[validation.VornPipeline.RenderersOnSeveralThreads]==]
  PROPERTIES PROCESSORS 4)
set_tests_properties(
  [==[ColourRender.DownsampledPagesDrawAlikeAt72Dpi]==]
  [==[PDFStandardColourRenderTest.SuitePagesDrawAsBeforeUnderPdfA2bAndPdfX4]==]
  [==[TransformRender.SuiteStrokesConvertedDrawAsBefore]==]
  [==[TransformRender.SuiteFormsUnpackedDrawAsBefore]==]
  PROPERTIES PROCESSORS 3)
