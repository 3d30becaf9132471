portfolio_fuzz_target(command_line DEPS flag)
