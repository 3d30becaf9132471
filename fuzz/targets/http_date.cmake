portfolio_fuzz_target(http_date DEPS http)
