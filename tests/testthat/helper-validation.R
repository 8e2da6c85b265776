# The validation table's functions live in the package, so that the vignette
# prints the same table.
validationTable <- korvelin:::.validation_table
validationFailures <- korvelin:::.validation_failures
