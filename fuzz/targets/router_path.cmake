portfolio_fuzz_target(router_path DEPS http)
