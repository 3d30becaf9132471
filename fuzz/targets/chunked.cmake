portfolio_fuzz_target(chunked DEPS http)
