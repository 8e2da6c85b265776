# From formulas and a data frame to the sampler's designs, and the way back.

# Splits `~ terms | group` into the effect formula and the grouping expression.
.parse_random <- function(random) {
  if (!inherits(random, "formula") || length(random) != 2L) {
    .fail("random", "must be a one-sided formula such as ~ 1 | unit or ~ x | unit")
  }
  rhs <- random[[2L]]
  while (is.call(rhs) && identical(rhs[[1L]], as.name("("))) rhs <- rhs[[2L]]
  if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|"))) {
    .fail("random", "must have the form ~ terms | grouping factor")
  }
  group <- rhs[[3L]]
  if (!is.name(group) && !is.call(group)) .fail("random", "needs a grouping variable right of '|'")
  list(formula = stats::as.formula(call("~", rhs[[2L]]), env = environment(random)),
       group = group, group_label = paste(deparse(group), collapse = ""))
}

# Evaluates each term of `smooth` to the mgcv object that describes it.
.smooth_terms <- function(smooth) {
  if (!inherits(smooth, "formula") || length(smooth) != 2L) {
    .fail("smooth", "must be a one-sided formula of smooth terms, such as ~ s(x)")
  }
  labels <- attr(stats::terms(smooth), "term.labels")
  if (!length(labels)) .fail("smooth", "has no terms")
  fns <- list(s = mgcv::s, te = mgcv::te, ti = mgcv::ti, t2 = mgcv::t2)
  lapply(labels, function(lab) {
    e <- str2lang(lab)
    if (!is.call(e) || !(as.character(e[[1L]]) %in% names(fns))) {
      .fail("smooth", "term '", lab, "' is not a call of s(), te(), ti() or t2()")
    }
    eval(e, fns, environment(smooth))
  })
}

.smooth_vars <- function(smooths) {
  unique(unlist(lapply(smooths, function(sp) c(sp$term, if (!identical(sp$by, "NA")) sp$by))))
}

# TRUE when `v` lies (numerically) in the column span of `basis`.
.in_span <- function(basis, v) {
  if (is.null(basis) || !ncol(basis)) return(sqrt(sum(v^2)) == 0)
  r <- qr.resid(qr(basis), v)
  sqrt(sum(r^2)) <= 1e-7 * max(sqrt(sum(v^2)), .Machine$double.eps)
}

# Smooth terms as one penalized block. Each smooth is rotated to the
# eigenvectors of its penalty; directions the penalty leaves free (a thin-plate
# spline's linear trend, say) are dropped when the fixed design or an earlier
# smooth already spans them, because the one block variance cannot tell them
# apart and the fixed effects would be confounded with them.
.build_smooth <- function(smooths, data, fixed) {
  blocks <- list()
  basis <- fixed
  for (sp in smooths) {
    sms <- tryCatch(mgcv::smoothCon(sp, data = data, knots = NULL, absorb.cons = TRUE),
                    error = function(e) .fail("smooth", "term ", sp$label, ": ", conditionMessage(e)))
    for (sm in sms) {
      S <- Reduce(`+`, sm$S, matrix(0, ncol(sm$X), ncol(sm$X)))
      e <- eigen(S, symmetric = TRUE)
      pos <- e$values > max(e$values, 0) * 1e-9
      if (!any(e$values > 0)) pos[] <- FALSE
      keep_null <- integer(0)
      for (j in which(!pos)) {
        v <- sm$X %*% e$vectors[, j]
        if (!.in_span(basis, v)) {
          keep_null <- c(keep_null, j)
          basis <- cbind(basis, v)
        }
      }
      U <- e$vectors[, c(which(pos), keep_null), drop = FALSE]
      if (!ncol(U)) next
      blocks[[length(blocks) + 1L]] <- list(
        smooth = sm, rotation = U, penalty = c(e$values[pos], rep(0, length(keep_null))),
        deficiency = length(keep_null),
        names = paste0(sm$label, ".", seq_len(ncol(U))))
    }
  }
  if (!length(blocks)) .fail("smooth", "adds nothing to the fixed design")
  design <- do.call(cbind, lapply(blocks, function(b) b$smooth$X %*% b$rotation))
  pen <- unlist(lapply(blocks, `[[`, "penalty"))
  list(blocks = blocks, design = unname(design),
       penalty = diag(pen, length(pen)),
       deficiency = sum(vapply(blocks, `[[`, 0, "deficiency")),
       names = unlist(lapply(blocks, `[[`, "names")))
}

.smooth_predict <- function(sblock, newdata) {
  do.call(cbind, lapply(sblock$blocks, function(b) {
    mgcv::PredictMat(b$smooth, newdata) %*% b$rotation
  }))
}

# Column j of `A` equal to some column of `B`: index in B, or NA.
.match_columns <- function(A, B) {
  vapply(seq_len(ncol(A)), function(j) {
    for (r in seq_len(ncol(B))) {
      if (isTRUE(all(abs(A[, j] - B[, r]) <= 1e-10 * pmax(1, abs(A[, j]))))) return(r)
    }
    NA_integer_
  }, 1L)
}

# Everything the sampler and the methods need from the formulas and the data.
.build_model <- function(formula, random, smooth, data, na.action, standardize) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    .fail("formula", "must be a two-sided formula such as y ~ x")
  }
  if (!is.data.frame(data)) .fail("data", "must be a data frame")
  formula <- stats::formula(stats::terms(formula, data = data))
  rnd <- .parse_random(random)
  smooths <- if (is.null(smooth)) NULL else .smooth_terms(smooth)

  vars <- unique(c(all.vars(formula), all.vars(rnd$formula), all.vars(rnd$group),
                   .smooth_vars(smooths)))
  absent <- vars[!(vars %in% names(data)) &
                   !vapply(vars, exists, TRUE, envir = environment(formula))]
  if (length(absent)) {
    .fail("data", "has no variable ", paste(sQuote(absent, FALSE), collapse = ", "))
  }
  allf <- stats::reformulate(sprintf("`%s`", vars), env = environment(formula))
  mf_all <- tryCatch(stats::model.frame(allf, data = data, na.action = na.action),
                     error = function(e) .fail("na.action", conditionMessage(e)))
  na_act <- attr(mf_all, "na.action")
  rows <- seq_len(nrow(data))
  if (!is.null(na_act)) rows <- rows[-as.integer(na_act)]
  if (!length(rows)) .fail("data", "has no complete rows")
  used <- data[rows, , drop = FALSE]

  mff <- stats::model.frame(formula, used, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  y <- stats::model.response(mff)
  if (!is.numeric(y) || !is.null(dim(y))) .fail("formula", "must have a numeric response vector")
  tf <- stats::terms(mff)
  X <- stats::model.matrix(tf, mff)
  fixed_meta <- list(terms = stats::delete.response(tf), xlevels = stats::.getXlevels(tf, mff),
                     contrasts = attr(X, "contrasts"))

  mfr <- stats::model.frame(rnd$formula, used, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  tr <- stats::terms(mfr)
  Z <- stats::model.matrix(tr, mfr)
  if (!ncol(Z)) .fail("random", "has no effect columns")
  random_meta <- list(terms = tr, xlevels = stats::.getXlevels(tr, mfr),
                      contrasts = attr(Z, "contrasts"))
  g <- eval(rnd$group, used, environment(random))
  if (length(g) != length(y)) .fail("random", "grouping variable has the wrong length")
  g <- droplevels(as.factor(g))
  if (anyNA(g)) .fail("random", "grouping variable has missing values")

  smoothed <- !is.null(smooths)
  dup <- .match_columns(X, Z)
  moved <- if (smoothed) rep(FALSE, ncol(X)) else !is.na(dup)
  Xfix <- X[, !moved, drop = FALSE]
  sblock <- if (smoothed) .build_smooth(smooths, used, Xfix) else NULL

  # The sampler needs each unit's rows together, units in level order.
  ord <- order(as.integer(g))
  scaleY <- if (standardize) stats::sd(y) else 1
  if (!is.finite(scaleY) || scaleY <= 0) scaleY <- 1
  tz <- .design_transform(Z, standardize, scaleY)
  # Without a fixed intercept but with the unit effects' one, the fixed
  # columns are centred too; the unit intercepts then collect their centring.
  lend <- standardize && !smoothed && !is.na(tz$j0) && ncol(Xfix) > 0 &&
    !any(apply(Xfix, 2, function(v) all(v == v[1]) && v[1] != 0))
  tx <- .design_transform(Xfix, standardize, scaleY, centre = lend)
  tx$cross <- if (lend) tx$a / Z[1, tz$j0] else numeric(ncol(Xfix))
  # The response's mean goes to the intercept that the sampler leaves free:
  # the fixed one, else (effects not centred) the unit effects' one.
  centre <- 0
  if (standardize && !is.na(tx$j0)) {
    centre <- mean(y)
    tx$shift[tx$j0] <- centre / Xfix[1, tx$j0]
  } else if (standardize && !smoothed && !is.na(tz$j0)) {
    centre <- mean(y)
    tz$shift[tz$j0] <- centre / Z[1, tz$j0]
  }

  list(
    formula = formula, random = random, smooth = smooth,
    y = unname(y), X = unname(X), Z = unname(Z), group = g, order = ord,
    rows = rownames(used), na.action = na_act, nobs_data = nrow(data),
    fixed_names = colnames(X), effect_names = colnames(Z),
    fixed_block = which(!moved), moved = which(moved), moved_to = dup[moved],
    fixed_meta = fixed_meta, random_meta = random_meta, group_expr = rnd$group,
    group_label = rnd$group_label, units = levels(g), sizes = tabulate(g, nlevels(g)),
    smoothed = smoothed, sblock = sblock,
    scale = list(y = scaleY, centre = centre, X = tx, Z = tz)
  )
}

# How a design is standardised for the sampler, and how its coefficients map
# back: with a constant column (the intercept) the other columns are centred
# and divided by their sd, which decorrelates intercept and slopes and helps
# the chain mix; otherwise they are divided by their root mean square. Draws
# map back by coefficients %*% T + shift, so the intercept collects the
# centring of the other columns.
.design_transform <- function(M, standardize, s, centre = FALSE) {
  p <- ncol(M)
  a <- numeric(p)
  cc <- rep(1, p)
  tr <- diag(1, p)
  out <- list(a = a, c = cc, T = tr, shift = numeric(p), j0 = NA_integer_)
  if (!standardize || !p) return(out)
  isconst <- apply(M, 2, function(v) all(v == v[1]) && v[1] != 0)
  j0 <- if (any(isconst)) which(isconst)[1] else NA_integer_
  for (j in seq_len(p)) {
    if ((centre || !is.na(j0)) && !isconst[j]) {
      a[j] <- mean(M[, j])
      cc[j] <- stats::sd(M[, j])
    } else {
      cc[j] <- sqrt(mean(M[, j]^2))
    }
    if (!is.finite(cc[j]) || cc[j] <= 0) cc[j] <- 1
  }
  tr <- diag(s / cc, p)
  if (!is.na(j0)) {
    k <- M[1, j0]
    for (j in seq_len(p)[-j0]) tr[j, j0] <- -(a[j] / k) * s / cc[j]
  }
  list(a = a, c = cc, T = tr, shift = numeric(p), j0 = j0)
}

# The 42 sampler arguments for a model (rows in unit order, scaled).
.model_args <- function(model, priors, alpha, components, burnin, nKeep, thin,
                        printEvery) {
  o <- model$order
  sc <- model$scale
  N <- length(model$y)
  Xf <- model$X[o, model$fixed_block, drop = FALSE]
  Xf <- sweep(sweep(Xf, 2, sc$X$a), 2, sc$X$c, "/")
  Z <- sweep(sweep(model$Z[o, , drop = FALSE], 2, sc$Z$a), 2, sc$Z$c, "/")
  if (!is.null(model$sblock)) {
    B <- model$sblock$design[o, , drop = FALSE]
    pen <- model$sblock$penalty
    rdef <- model$sblock$deficiency
  } else {
    B <- matrix(0, N, 0)
    pen <- matrix(0, 0, 0)
    rdef <- 0L
  }
  zeros <- rep(0, N)
  a <- list(
    nUnits = length(model$units), nObs = N, nComponents = components,
    nFixed = ncol(Xf), effectDim = ncol(Z), unitSizes = model$sizes,
    response = (model$y[o] - sc$centre) / sc$y,
    fixedFit = zeros, centringFit = zeros, penalizedFit = zeros, effectFit = zeros,
    fixedDesign = unname(Xf), penalizedDesign = unname(B), effectDesign = unname(Z),
    nPenalized = ncol(B), penaltyMatrix = unname(pen), burnin = burnin,
    nKeep = nKeep, thin = thin, printEvery = printEvery,
    penaltyRankDeficiency = rdef,
    alpha = alpha$start, alphaMode = alpha$mode, alphaShape = alpha$shape,
    alphaRate = alpha$rate, alphaGrid = alpha$grid, alphaGridProb = alpha$prob,
    errorVar = 1)
  a <- c(a, unclass(priors))
  for (nm in names(a)) {
    if (nm %in% .dpm_int_args) a[[nm]] <- as.integer(a[[nm]])
    else storage.mode(a[[nm]]) <- "double"
  }
  a[.dpm_arg_names]
}

.bracket <- function(prefix, inner) {
  if (!length(inner)) return(character(0))
  paste0(prefix, "[", inner, "]")
}

# The sampler's draws of one chain on the data's scale, with names: the
# population coefficient of a column moved to the unit effects is, per draw,
# the average of the units' effects in that column, and the unit effects
# reported are the deviations from it.
.dpm_draws <- function(raw, model) {
  sc <- model$scale
  nF <- length(model$fixed_block)
  P <- if (is.null(model$sblock)) 0L else ncol(model$sblock$design)
  q <- ncol(model$Z)
  n <- length(model$units)
  pos <- 0L
  take <- function(k) { r <- pos + seq_len(k); pos <<- pos + k; r }
  i_err <- take(1L); i_beta <- take(nF); i_fm <- take(nF); i_fv <- take(nF)
  if (P > 0) { i_gam <- take(P); i_pv <- take(1L) }
  i_b <- take(q * n); i_mu <- take(q * n); i_ev <- take(q); i_bm <- take(q)
  i_bv <- take(q); i_nocc <- take(1L); i_alpha <- take(1L); i_lab <- take(n)
  if (pos != ncol(raw)) stop("the sampler returned ", ncol(raw), " columns, expected ", pos)

  S <- nrow(raw)
  map <- function(idx, tr) {
    out <- raw[, idx, drop = FALSE] %*% tr$T
    sweep(out, 2, tr$shift, "+")
  }
  mapvar <- function(idx, tr) raw[, idx, drop = FALSE] %*% tr$T^2
  # Unit-level blocks hold dimension d of all units in columns (d-1)n + 1:n.
  mapunits <- function(idx) {
    tr <- sc$Z
    out <- matrix(0, S, q * n)
    for (r in seq_len(q)) {
      cr <- (r - 1L) * n + seq_len(n)
      for (d in seq_len(q)) {
        if (tr$T[d, r] != 0) out[, cr] <- out[, cr] + raw[, idx[(d - 1L) * n + seq_len(n)], drop = FALSE] * tr$T[d, r]
      }
      out[, cr] <- out[, cr] + tr$shift[r]
    }
    out
  }
  beta_fix <- map(i_beta, sc$X)
  b <- mapunits(i_b)
  mu <- mapunits(i_mu)
  base_mean <- map(i_bm, sc$Z)
  lent <- drop(beta_fix %*% sc$X$cross)
  if (any(sc$X$cross != 0)) {
    c0 <- (sc$Z$j0 - 1L) * n + seq_len(n)
    b[, c0] <- b[, c0] - lent
    mu[, c0] <- mu[, c0] - lent
    base_mean[, sc$Z$j0] <- base_mean[, sc$Z$j0] - lent
  }

  beta <- matrix(0, S, length(model$fixed_names))
  beta[, model$fixed_block] <- beta_fix
  for (k in seq_along(model$moved)) {
    r <- model$moved_to[k]
    cols <- (r - 1L) * n + seq_len(n)
    avg <- rowMeans(b[, cols, drop = FALSE])
    beta[, model$moved[k]] <- avg
    b[, cols] <- b[, cols, drop = FALSE] - avg
  }
  fn <- model$fixed_names
  en <- model$effect_names
  un <- model$units
  unit_dim <- paste0(rep(un, times = q), ",", rep(en, each = n))
  parts <- list(
    sigma2 = raw[, i_err] * sc$y^2,
    beta = beta,
    beta_mean = map(i_fm, sc$X),
    beta_var = mapvar(i_fv, sc$X))
  nm <- c("sigma2", .bracket("beta", fn), .bracket("beta_mean", fn[model$fixed_block]),
          .bracket("beta_var", fn[model$fixed_block]))
  if (P > 0) {
    parts$smooth <- raw[, i_gam, drop = FALSE] * sc$y
    parts$smooth_var <- raw[, i_pv] * sc$y^2
    nm <- c(nm, .bracket("smooth", model$sblock$names), "smooth_var")
  }
  parts <- c(parts, list(
    b = b, mu = mu,
    effect_var = mapvar(i_ev, sc$Z),
    base_mean = base_mean,
    base_var = mapvar(i_bv, sc$Z),
    n_clusters = raw[, i_nocc], alpha = raw[, i_alpha],
    label = raw[, i_lab, drop = FALSE]))
  nm <- c(nm, .bracket("b", unit_dim), .bracket("mu", unit_dim),
          .bracket("effect_var", en), .bracket("base_mean", en),
          .bracket("base_var", en), "n_clusters", "alpha", .bracket("label", un))
  out <- do.call(cbind, lapply(parts, as.matrix))
  dimnames(out) <- list(NULL, nm)
  out
}
