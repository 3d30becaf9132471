portfolio_fuzz_target(path_encoding DEPS http)
