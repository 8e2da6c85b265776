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

test_that("runs of draws counted together give the sums of the draws one at a time", {
  set.seed(7)
  # Draws that move a few units of a base partition at a time share most
  # label combinations, so that several of them form one run; fresh draws
  # break the runs.
  nearDraws <- function(S, n, K, moved, fresh = integer()) {
    base <- sample.int(K, n, TRUE)
    t(vapply(seq_len(S), function(s) {
      if (s %in% fresh) return(sample.int(K, n, TRUE))
      l <- base
      at <- sample.int(n, moved)
      l[at] <- sample.int(K, moved, TRUE)
      l
    }, integer(n)))
  }
  # One component of nearly all units in every draw: the cells of a pair
  # exceed 16 bits.
  dominant <- function(S, n, K) {
    L <- matrix(1L, S, n)
    for (s in seq_len(S)) L[s, sample.int(n, 40)] <- sample.int(K, 40, TRUE)
    L
  }
  cases <- list(
    list(name = "K 20, 37 draws in runs across pieces of 16, odd units",
         L = nearDraws(37, 1001, 20, 6), cand = 1:37, ref = 1:37, chains = c(20, 17)),
    list(name = "runs broken by fresh draws, candidates no references",
         L = nearDraws(23, 777, 18, 3, fresh = c(4, 9, 10, 17)),
         cand = c(seq(1, 23, 3), 22), ref = c(23:12, 2, 5), chains = 23),
    list(name = "as many references as candidates, in the reverse order",
         L = nearDraws(15, 400, 9, 3), cand = 1:15, ref = 15:1, chains = c(8, 7)),
    list(name = "candidates in pairs past the cap, the same draws as references alone",
         L = matrix(sample.int(4, 13 * 200, TRUE), 13, 200), cand = 1:13, ref = 1:13, chains = c(6, 7)),
    list(name = "a candidate twice, references out of order",
         L = nearDraws(11, 301, 5, 2), cand = c(3, 3, 8, 1, 11), ref = c(11, 3, 1:9), chains = c(5, 6)),
    list(name = "labels beyond a byte (K 300)",
         L = nearDraws(7, 500, 300, 20), cand = 1:7, ref = 1:7, chains = c(3, 4)),
    list(name = "cells beyond 16 bits",
         L = dominant(5, 70001, 3), cand = 1:5, ref = 1:5, chains = 5),
    list(name = "cells beyond 16 bits in each of four tables",
         L = dominant(3, 262201, 2), cand = 1:3, ref = 1:3, chains = 3))
  for (cs in cases) {
    L <- cs$L
    K <- max(L)
    ends <- cumsum(cs$chains)
    chains <- lapply(seq_along(ends), function(c) L[(ends[c] - cs$chains[c] + 1):ends[c], , drop = FALSE])
    want <- unname(formerCrossSums(L, cs$cand, cs$ref, K))
    for (cap in c(0L, 1L, 7L, 400L)) {
      for (threads in c(1L, 3L)) {
        got <- korvelin:::.cross_sums(chains, cs$cand, cs$ref, K, threads, cap)
        expect_identical(unname(got), want, label = sprintf("%s, cap %d, %d threads", cs$name, cap, threads))
      }
    }
    if (K < 256) {
      bytes <- lapply(chains, function(l) { storage.mode(l) <- "raw"; l })
      expect_identical(unname(korvelin:::.cross_sums(bytes, cs$cand, cs$ref, K, 3L, 400L)), want,
                       label = sprintf("%s, raw labels", cs$name))
    }
  }
  expect_error(korvelin:::.cross_sums(list(matrix(1L, 2, 3)), 1:2, 1:2, 1L, 1L, -1L), "cap")
})
