// placeholder: implemented by its subsystem's work
