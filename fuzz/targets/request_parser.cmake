portfolio_fuzz_target(request_parser DEPS http)
