# Read by ctest after the discovered tests. These cases start hundreds of jobs at once; beside
# them, the shutdown cases' one-second answer window is missed on a loaded machine, so they run
# alone.
set_tests_properties(ProcessLimits.AFinishedJobHoldsNoDescriptor ProcessLimits.ManyJobsAtOnceUnderTheUsualSoftLimit
                     ProcessLimits.MemoryComesBackAfterABurst ProcessLimits.TimeLimitsHoldWithManyJobs
                     ProcessLimits.ATimeLimitOrACancelEndsWhatAJobsTrapStarts
                     HttpLoad.ABurstOfCallersIsLetInAtOnce PROPERTIES RUN_SERIAL TRUE)
# These write hundreds of MB through loop-mounted images and race a filler against a write; beside
# other heavy cases the race is lost more often than its retries allow for.
set_tests_properties(FullDiskAsAccount.ALargeInPlaceCopyHoldsLittleMemory
                     FullDiskAsAccount.AnInPlaceWriteThatRunsOutOfSpaceMidwayPutsBackWhatItOverwrote
                     PROPERTIES RUN_SERIAL TRUE)
