namespace flag {}
