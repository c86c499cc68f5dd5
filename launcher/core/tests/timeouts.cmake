# A kill at every change forks a pass once per change, which under AddressSanitizer on a busy machine needs more
# than the usual time.
set_tests_properties(InterruptedPass.AKillAtAnyChangeThenANewPassEndsAsOnePassDoes PROPERTIES TIMEOUT 300)
