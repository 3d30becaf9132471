portfolio_fuzz_target(json_reader DEPS cfg)
