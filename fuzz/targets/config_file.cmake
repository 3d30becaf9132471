portfolio_fuzz_target(config_file DEPS cfg)
