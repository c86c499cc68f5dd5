set_tests_properties(LauncherInstall.ClosingTheWindowEndsARunningOrPausedInstallThatTheNextStartGoesOnWith
                     PROPERTIES TIMEOUT 300)
