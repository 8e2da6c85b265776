# clusters(): posterior similarity, least-squares partition, number of clusters.

# A stand-in for a fit with given label draws: clusters() reads only these.
fakeFit <- function(L, K = max(L)) {
  n <- ncol(L)
  units <- sprintf("u%d", seq_len(n))
  storage.mode(L) <- "integer"
  colnames(L) <- units
  d <- cbind(n_clusters = apply(L, 1, function(l) length(unique(l))))
  half <- seq_len(nrow(d) %/% 2)
  structure(list(draws = list(d[half, , drop = FALSE], d[-half, , drop = FALSE]),
                 labels = list(L[half, , drop = FALSE], L[-half, , drop = FALSE]),
                 model = list(units = units), settings = list(components = K)),
            class = "korvelin")
}

bruteForce <- function(L) {
  pi <- Reduce(`+`, lapply(seq_len(nrow(L)), function(s) outer(L[s, ], L[s, ], "=="))) / nrow(L)
  crit <- apply(L, 1, function(l) sum((outer(l, l, "==") - pi)^2))
  list(pi = pi, crit = crit)
}

test_that("similarity and least-squares partition match the definitions", {
  set.seed(1)
  truth <- rep(1:3, c(5, 4, 3))
  L <- t(replicate(40, {
    l <- truth
    flip <- sample(12, 3)
    l[flip] <- sample(4, 3, TRUE)
    l
  }))
  # Relabel some draws: label switching must not matter.
  L[1:20, ] <- c(3, 1, 2, 4)[L[1:20, ]]
  fit <- fakeFit(L)
  ref <- bruteForce(L)
  cl <- clusters(fit)
  expect_true(cl$criterion_exact)
  expect_equal(unname(cl$similarity), ref$pi)
  expect_identical(rownames(cl$similarity), fit$model$units)
  best <- which.min(ref$crit)
  expect_identical(unname(cl$partition), match(L[best, ], unique(L[best, ])))
  expect_equal(cl$criterion, min(ref$crit) / 144)
  expect_identical(unname(cl$draw), c(if (best > 20) 2L else 1L, if (best > 20) best - 20L else best))
  k <- table(factor(apply(L, 1, function(l) length(unique(l))), levels = 1:4)) / 40
  expect_equal(as.vector(cl$n_clusters), as.vector(k))

  sub <- clusters(fit, similarity = c("u2", "u9", "u12"))
  expect_equal(sub$similarity, cl$similarity[c("u2", "u9", "u12"), c("u2", "u9", "u12")])
  expect_null(clusters(fit, max_units = 5)$similarity)
  expect_null(clusters(fit, similarity = FALSE)$similarity)
  expect_error(clusters(fit, similarity = c("u2", "zz")), "'similarity'")
  expect_error(clusters(list()), "'fit'")
  expect_output(print(cl), "least-squares")

  # With fewer candidates the choice is the best among them, judged against
  # the similarity from the reference draws.
  few <- clusters(fit, candidates = 8, reference = 40)
  cand <- unique(round(seq(1, 40, length.out = 8)))
  expect_identical(unname(few$partition),
                   match(L[cand[which.min(ref$crit[cand])], ], unique(L[cand[which.min(ref$crit[cand])], ])))
})

test_that("many units are clustered without an n x n matrix", {
  set.seed(2)
  n <- 20000
  truth <- sample(3, n, TRUE)
  L <- t(replicate(30, {
    l <- truth
    flip <- sample(n, 200)
    l[flip] <- sample(5, 200, TRUE)
    l
  }))
  L[10:20, ] <- c(2, 3, 1, 5, 4)[L[10:20, ]]
  cl <- clusters(fakeFit(L, K = 5))
  expect_null(cl$similarity)
  tab <- table(cl$partition, truth)
  expect_gte(sum(apply(tab, 1, max)), n - 200)
  expect_identical(length(cl$partition), as.integer(n))
})

# The criterion's sums as the former R code formed them: for each candidate
# draw the mean over the reference draws of the summed squared counts of
# their labels' cross-table, and its own summed squared cluster sizes.
formerCrossSums <- function(L, cand, ref, K) {
  cross <- vapply(cand, function(s) {
    sum(vapply(ref, function(t) sum(as.numeric(table(factor(L[s, ], 1:K), factor(L[t, ], 1:K)))^2), 0)) /
      length(ref)
  }, 0)
  own <- vapply(cand, function(s) sum(tabulate(L[s, ], K)^2), 0)
  cbind(cross, own)
}

test_that("the compiled criterion sums count every candidate and reference pair as the R code did", {
  set.seed(4)
  labelDraws <- function(S, n, K) matrix(sample.int(K, S * n, TRUE, prob = (K:1)^2), S, n)
  cases <- list(
    # candidates in pairs (K <= 25), all draws both candidates and references
    list(S = 9, n = 57, K = 4, cand = 1:9, ref = 1:9, chains = c(4, 5)),
    # an odd candidate left over, candidates among the references
    list(S = 12, n = 40, K = 20, cand = c(1, 4, 7, 10, 12), ref = 1:12, chains = 12),
    # candidates that are no references, and references out of order
    list(S = 10, n = 33, K = 6, cand = c(2, 3, 9), ref = c(10, 1, 5), chains = c(3, 3, 4)),
    # one candidate at a time (K > 25) and labels beyond a byte (K > 256)
    list(S = 6, n = 70, K = 30, cand = 1:6, ref = c(1, 3, 5, 6), chains = 6),
    list(S = 5, n = 600, K = 300, cand = c(1, 2, 5), ref = 1:5, chains = c(2, 3)))
  for (cs in cases) {
    L <- labelDraws(cs$S, cs$n, cs$K)
    ends <- cumsum(cs$chains)
    chains <- lapply(seq_along(ends), function(c) L[(ends[c] - cs$chains[c] + 1):ends[c], , drop = FALSE])
    want <- formerCrossSums(L, cs$cand, cs$ref, cs$K)
    label <- sprintf("K %d, %d candidates", cs$K, length(cs$cand))
    got <- korvelin:::.cross_sums(chains, cs$cand, cs$ref, cs$K, 1L)
    expect_identical(unname(got), unname(want), label = label)
    expect_identical(korvelin:::.cross_sums(chains, cs$cand, cs$ref, cs$K, 3L), got, label = label)
    if (cs$K < 256) {
      bytes <- lapply(chains, function(l) { storage.mode(l) <- "raw"; l })
      expect_identical(korvelin:::.cross_sums(bytes, cs$cand, cs$ref, cs$K, 1L), got, label = label)
    }
  }
  bad <- list(matrix(c(1L, 2L, 3L, 5L), 2))
  expect_error(korvelin:::.cross_sums(bad, 1:2, 1:2, 4L), "1..K")
  expect_error(korvelin:::.cross_sums(bad, 3L, 1:2, 5L), "out of range")
})
