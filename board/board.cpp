// Placeholder for the board driver.
