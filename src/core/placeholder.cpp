// Placeholder until the plain logic lands.
