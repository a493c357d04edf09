# Writes the public-domain (CC0) 1:110m country outlines of the Debian package
# r-cran-rnaturalearthdata as plain text for make_worldmap.py:
#   countries.txt  one line per vertex: ring-index continent|name hole lon lat
# Run once: Rscript export.R <output dir>
suppressMessages(library(sp))
data(countries110, package = "rnaturalearthdata")
out <- commandArgs(trailingOnly = TRUE)[1]

rows <- list()
k <- 0
for (i in seq_along(countries110@polygons)) {
  tag <- paste0(countries110$continent[i], "|", countries110$name[i])
  for (ring in countries110@polygons[[i]]@Polygons) {
    xy <- ring@coords
    rows[[length(rows) + 1]] <- data.frame(k, tag, as.integer(ring@hole), xy[, 1], xy[, 2])
    k <- k + 1
  }
}
write.table(do.call(rbind, rows), file.path(out, "countries.txt"), row.names = FALSE, col.names = FALSE,
            quote = TRUE)
