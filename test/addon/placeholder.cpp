// Placeholder until the test addon lands.
