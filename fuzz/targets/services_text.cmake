portfolio_fuzz_target(services_text DEPS net)
