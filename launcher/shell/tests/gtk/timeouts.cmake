set_tests_properties(LauncherProgram.ClosingTheWindowEndsARunningOrPausedInstallThatTheNextStartGoesOnWith
                     PROPERTIES TIMEOUT 300)
