portfolio_fuzz_target(sniff DEPS fileserver)
