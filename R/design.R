# From formulas and a data frame to the sampler's designs, and the way back.

# Random-effects terms in lme4's syntax, read as lme4's findbars, nobars,
# expandDoubleVerts and expandSlash read them.
.is_bar <- function(e) {
  is.call(e) && (identical(e[[1L]], as.name("|")) || identical(e[[1L]], as.name("||")))
}

.strip_parens <- function(e) {
  while (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) e <- e[[2L]]
  e
}

.deparse1 <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = "")

.deparse_terms <- function(terms) {
  paste(vapply(terms, function(t) .deparse1(call("(", t)), ""), collapse = ", ")
}

# The bar terms of a right-hand side that are summands of it, and what
# remains once they are taken out (NULL when nothing does).
.split_bars <- function(e) {
  inner <- .strip_parens(e)
  if (.is_bar(inner)) return(list(rest = NULL, bars = list(inner)))
  if (is.call(e) && length(e) == 3L && (identical(e[[1L]], as.name("+")) ||
                                        identical(e[[1L]], as.name("-")))) {
    l <- .split_bars(e[[2L]])
    r <- .split_bars(e[[3L]])
    rest <- if (is.null(l$rest)) {
      if (is.null(r$rest) || identical(e[[1L]], as.name("+"))) r$rest else call("-", r$rest)
    } else if (is.null(r$rest)) {
      l$rest
    } else {
      call(as.character(e[[1L]]), l$rest, r$rest)
    }
    return(list(rest = rest, bars = c(l$bars, r$bars)))
  }
  list(rest = e, bars = list())
}

# Any bar term in an expression, summand or not; inside I() a bar is the
# logical or.
.any_bars <- function(e) {
  if (!is.call(e) || identical(e[[1L]], as.name("I"))) return(FALSE)
  if (.is_bar(e)) return(TRUE)
  any(vapply(as.list(e)[-1L], .any_bars, TRUE))
}

# `a/b/c` as lme4 expands it: a, a:b, a:b:c.
.expand_slash <- function(g) {
  g <- .strip_parens(g)
  if (is.call(g) && identical(g[[1L]], as.name("/")) && length(g) == 3L) {
    left <- .expand_slash(g[[2L]])
    return(c(left, list(call(":", left[[length(left)]], .strip_parens(g[[3L]])))))
  }
  list(g)
}

# Crossed factors inside one bar (a + b, a * b) would silently become
# arithmetic on factors; lme4 writes them as separate terms.
.check_group <- function(group, bar, arg) {
  if (is.name(group)) return(invisible())
  if (!is.call(group)) .fail(arg, "term ", .deparse_terms(list(bar)), " needs a grouping variable right of '|'")
  op <- as.character(group[[1L]])
  if (op %in% c("+", "*", "|", "||")) {
    parts <- vapply(all.vars(group), function(v) paste0("(", .deparse1(bar[[2L]]), " | ", v, ")"), "")
    .fail(arg, "term ", .deparse_terms(list(bar)), " has crossed grouping factors (", .deparse1(group),
          "): write them as separate terms, ", paste(parts, collapse = " + "))
  }
  invisible()
}

# The random-effects terms of `formula` or of `random` (`arg` names which),
# one per grouping factor written: effect formula, grouping expression, its
# label as lme4 gives it, and whether the term's effects are correlated
# (`|`) or independent (`||`). Nested grouping a/b gives a and a:b.
.parse_bars <- function(bars, env, arg) {
  out <- list()
  for (b in bars) {
    .check_group(.strip_parens(b[[3L]]), b, arg)
    correlated <- identical(b[[1L]], as.name("|"))
    eff <- stats::as.formula(call("~", b[[2L]]), env = env)
    for (g in .expand_slash(b[[3L]])) {
      .check_group(g, b, arg)
      out[[length(out) + 1L]] <- list(formula = eff, group = g, label = .deparse1(g),
                                      correlated = correlated)
    }
  }
  out
}

# The fixed part of `formula` and the random-effects terms of `formula` or of
# `random`, whichever has them.
.parse_formulas <- function(formula, random) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    .fail("formula", "must be a two-sided formula such as y ~ x")
  }
  env <- environment(formula)
  sp <- .split_bars(formula[[3L]])
  if (!is.null(sp$rest) && .any_bars(sp$rest)) {
    .fail("formula", "has a random-effects term inside another term (", .deparse1(sp$rest),
          "): add each (terms | group) to the formula with +")
  }
  fixed <- formula
  fixed[[3L]] <- if (is.null(sp$rest)) 1 else sp$rest
  if (length(sp$bars)) {
    if (!is.null(random)) {
      .fail("random", "is given and 'formula' has the random-effects term",
            if (length(sp$bars) > 1L) "s", " ", .deparse_terms(sp$bars),
            ": give the random effects in one of them")
    }
    bars <- .parse_bars(sp$bars, env, "formula")
    rhs <- if (length(sp$bars) == 1L) sp$bars[[1L]] else {
      Reduce(function(a, b) call("+", a, b), lapply(sp$bars, function(b) call("(", b)))
    }
    random <- stats::as.formula(call("~", rhs), env = env)
    return(list(fixed = fixed, bars = bars, random = random, arg = "formula"))
  }
  if (is.null(random)) {
    .fail("random", "is missing: give random = ~ terms | group, or put (terms | group) in 'formula'")
  }
  if (!inherits(random, "formula") || length(random) != 2L) {
    .fail("random", "must be a one-sided formula such as ~ 1 | unit or ~ x | unit")
  }
  rs <- .split_bars(random[[2L]])
  if (!is.null(rs$rest) || !length(rs$bars)) {
    .fail("random", "must have the form ~ terms | grouping factor")
  }
  list(fixed = fixed, bars = .parse_bars(rs$bars, environment(random), "random"),
       random = random, arg = "random")
}

# The label of the grouping factor named by `mixture`, a one-sided formula or
# a string; by default the only one there is.
.mixture_label <- function(mixture, labels) {
  choices <- paste(sQuote(labels, FALSE), collapse = ", ")
  if (is.null(mixture)) {
    if (length(labels) == 1L) return(labels)
    .fail("mixture", "is needed: the random-effects terms have the grouping factors ", choices,
          "; name the one whose effects follow the Dirichlet-process mixture, such as mixture = ~ ",
          labels[1L])
  }
  want <- if (inherits(mixture, "formula") && length(mixture) == 2L) {
    .deparse1(.strip_parens(mixture[[2L]]))
  } else if (is.character(mixture) && length(mixture) == 1L && !is.na(mixture)) {
    mixture
  } else {
    .fail("mixture", "must be a one-sided formula such as ~ Subject or the name of a grouping factor")
  }
  hit <- labels[.label_key(labels) == .label_key(want)]
  if (!length(hit)) {
    .fail("mixture", "names ", sQuote(want, FALSE), ", which is not the grouping factor of a ",
          "random-effects term; the choices are ", choices)
  }
  hit[1L]
}

# Labels compared without spaces, and an interaction a:b as b:a too (lme4
# labels the inner factor of a/b as b:a).
.label_key <- function(labels) {
  vapply(gsub("\\s", "", labels), function(l) {
    parts <- strsplit(l, ":", fixed = TRUE)[[1L]]
    if (length(parts) > 1L && all(make.names(parts) == parts)) paste(sort(parts), collapse = ":") else l
  }, "", USE.NAMES = FALSE)
}

# The mixture's grouping factor with every term on it merged into one effect
# design, the way one formula codes it: (1 | g) + (0 + x | g) is (x || g);
# in `further`, every other grouping factor's terms merged alike.
.mixture_terms <- function(parsed, mixture) {
  bars <- parsed$bars
  labels <- vapply(bars, `[[`, "", "label")
  keys <- .label_key(labels)
  factors <- labels[!duplicated(keys)]
  mix <- .mixture_label(mixture, factors)
  further <- factors[.label_key(factors) != .label_key(mix)]
  out <- .merge_terms(bars[keys == .label_key(mix)], mix, parsed$arg)
  out$further <- lapply(further, function(f) .merge_terms(bars[keys == .label_key(f)], f, parsed$arg))
  out
}

# One grouping factor's terms as one effect design.
.merge_terms <- function(mine, mix, arg) {
  if (length(mine) == 1L) {
    t <- mine[[1L]]
    return(list(formula = t$formula, group = t$group, group_label = mix,
                correlated = t$correlated))
  }
  pieces <- lapply(mine, function(t) {
    tt <- stats::terms(t$formula)
    c(if (attr(tt, "intercept") == 1L) "1", attr(tt, "term.labels"))
  })
  all <- unlist(pieces)
  twice <- unique(all[duplicated(all)])
  if (length(twice)) {
    .fail(arg, "terms ", .deparse_terms(lapply(mine, function(t) {
      call("|", t$formula[[2L]], t$group)
    })), " give the effect", if (length(twice) > 1L) "s", " ",
    paste(sQuote(sub("^1$", "(Intercept)", twice), FALSE), collapse = ", "), " of ", mix,
    " more than once")
  }
  labs <- setdiff(unique(all), "1")
  rhs <- c(if ("1" %in% all) "1" else "0", labs)
  f <- stats::reformulate(rhs, env = environment(mine[[1L]]$formula))
  list(formula = f, group = mine[[1L]]$group, group_label = mix, correlated = FALSE)
}

# The grouping factor's values: its variables as factors, so that a:b is the
# interaction of factors whatever their type (as lme4 makes them).
.group_values <- function(group, data, env) {
  vars <- intersect(all.vars(group), names(data))
  for (v in vars) data[[v]] <- as.factor(data[[v]])
  eval(group, data, env)
}

# Groupings lme4 refuses or warns about: one level, effects the units' rows
# cannot identify, and the grouping factor among the fixed effects.
.check_grouping <- function(rnd, g, Z, fixed_terms, arg) {
  gl <- sQuote(rnd$group_label, FALSE)
  term <- paste0("(", .deparse1(rnd$formula[[2L]]), " | ", rnd$group_label, ")")
  if (nlevels(g) < 2L) {
    .fail(arg, "term ", term, " has grouping factor ", gl, " with one level only: ",
          "unit effects need at least two levels")
  }
  gv <- all.vars(rnd$group)
  labels <- attr(fixed_terms, "term.labels")
  infixed <- labels[vapply(labels, function(l) all(gv %in% all.vars(str2lang(l))), TRUE)]
  if (length(gv) && length(infixed)) {
    warning("grouping factor ", gl, " is also in the fixed effects (", paste(infixed, collapse = ", "),
            "): its fixed coefficients and the unit effects trade off, and neither is ",
            "identified from the data alone; drop it from the fixed part of 'formula'", call. = FALSE)
  }
  q <- ncol(Z)
  if (q < 2L) return(invisible())
  sizes <- tabulate(g, nlevels(g))
  if (all(sizes == 1L)) {
    .fail(arg, "term ", term, " has random slopes, but every level of ", gl,
          " has one observation: a unit's slopes cannot be told from its intercept and the error")
  }
  isconst <- .constant_columns(Z)
  if (any(isconst)) {
    # Each column against its means by unit, all(abs(v - m[g]) <= 1e-10 *
    # max(1, abs(v))), in compiled code.
    within <- vapply(seq_len(q), function(j) {
      !isconst[j] && .Call("R_korvelinConstantWithin", as.double(Z[, j]), as.integer(g), sizes,
                           PACKAGE = "korvelin")
    }, TRUE)
    if (any(within)) {
      .fail(arg, "term ", term, ": ", paste(colnames(Z)[within], collapse = ", "),
            if (sum(within) > 1L) " are" else " is", " constant within every level of ", gl,
            ", so a unit's slope cannot be told from its intercept; drop ",
            if (sum(within) > 1L) "them" else "it", " from the term (a fixed effect can stay)")
    }
  }
  # The units' rows must identify the q effects somewhere; the largest
  # units are the likeliest to.
  # A unit's rows are a run of the rows in unit order (split()'s rows).
  byUnit <- order(as.integer(g))
  first <- cumsum(sizes) - sizes
  best <- 0L
  for (i in order(sizes, decreasing = TRUE)) {
    if (sizes[i] <= best) break
    best <- max(best, qr(Z[byUnit[first[i] + seq_len(sizes[i])], , drop = FALSE])$rank)
    if (best == q) break
  }
  if (best < q) {
    .fail(arg, "term ", term, " has ", q, " effects per level of ", gl, " (",
          paste(colnames(Z), collapse = ", "), "), more than the rows of any level identify (at most ",
          best, "): some effects are never seen within one unit; use fewer effects or a coarser factor")
  }
  # lme4's check: fewer observations than unit effects leave the effects and
  # the error variance unidentified.
  n <- nrow(Z)
  if (n <= q * nlevels(g)) {
    .fail(arg, "term ", term, " has ", q * nlevels(g), " unit effects (", q, " for each of ",
          nlevels(g), " levels of ", gl, ") but only ", n, " observations: ",
          "the unit effects and the error variance cannot be told apart")
  }
  invisible()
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

# mgcv reads a by-variable only as a factor or a number: character variables
# of the smooth terms become factors, with the fit's levels when predicting.
.char_levels <- function(data, vars) {
  chars <- vars[vapply(vars, function(v) is.character(data[[v]]), TRUE)]
  stats::setNames(lapply(chars, function(v) sort(unique(data[[v]]))), chars)
}

.as_factors <- function(data, levels) {
  for (v in names(levels)) {
    if (is.character(data[[v]])) data[[v]] <- factor(data[[v]], levels = levels[[v]])
  }
  data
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
  levels <- .char_levels(data, .smooth_vars(smooths))
  data <- .as_factors(data, levels)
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
  list(blocks = blocks, design = unname(design), levels = levels,
       penalty = diag(pen, length(pen)),
       deficiency = sum(vapply(blocks, `[[`, 0, "deficiency")),
       names = unlist(lapply(blocks, `[[`, "names")))
}

.smooth_predict <- function(sblock, newdata) {
  for (b in sblock$blocks) {
    sm <- b$smooth
    by <- if (identical(sm$by, "NA")) character(0) else sm$by
    for (v in c(sm$term, by)) {
      if (!(v %in% names(newdata))) {
        .fail("newdata", "has no variable ", sQuote(v, FALSE), ", the ",
              if (v %in% by) "by-variable" else "variable", " of the smooth term ", sm$label)
      }
    }
  }
  newdata <- .as_factors(newdata, sblock$levels)
  do.call(cbind, lapply(sblock$blocks, function(b) {
    mgcv::PredictMat(b$smooth, newdata) %*% b$rotation
  }))
}

# Column j of `A` equal to some column of `B`: index in B, or NA. The first
# r with isTRUE(all(abs(A[, j] - B[, r]) <= 1e-10 * pmax(1, abs(A[, j])))),
# in compiled code.
.match_columns <- function(A, B) {
  if (!is.double(A)) storage.mode(A) <- "double"
  if (!is.double(B)) storage.mode(B) <- "double"
  .Call("R_korvelinMatchColumns", A, B, PACKAGE = "korvelin")
}

# Least squares of the vector y on X as qr(X, tol), qr.coef(), qr.resid()
# and qr.R() give them (their values, not their names), from the same
# routines on one copy of X, where qr() and its two helpers copy it six
# times: list(coef, resid, rank, pivot, R). With coef = FALSE the
# coefficients are left out, and so is qr.coef()'s error at an exact zero
# on R's diagonal.
.least_squares <- function(X, y, tol = 1e-07, coef = TRUE) {
  X <- .as_double(as.matrix(X))
  fit <- .Call("R_korvelinLeastSquares", X, .as_double(as.vector(y)), as.double(tol),
               PACKAGE = "korvelin")
  if (is.null(fit)) {
    # A value that is not finite: qr() and its helpers, with their errors.
    qx <- qr(X, tol = tol)
    return(list(coef = if (!coef) NULL else if (ncol(X)) as.vector(qr.coef(qx, y)) else numeric(0),
                resid = as.vector(qr.resid(qx, y)), rank = qx$rank, pivot = qx$pivot,
                R = qr.R(qx)))
  }
  b <- NULL
  if (coef) {
    if (fit$rank > 0L && fit$info != 0L) stop("exact singularity in 'qr.coef'")
    b <- rep(NA_real_, ncol(X))
    b[fit$pivot[seq_len(fit$rank)]] <- fit$coef
  }
  R <- fit$top
  R[row(R) > col(R)] <- 0
  list(coef = b, resid = fit$resid, rank = fit$rank, pivot = fit$pivot, R = R)
}

# qr(M)$rank, from qr()'s own routine on one copy of M (qr() copies it
# three times); qr() itself for a value that is not finite, which it refuses.
.qr_rank <- function(M) {
  r <- .Call("R_korvelinQrRank", .as_double(as.matrix(M)), 1e-07, PACKAGE = "korvelin")
  if (is.na(r)) qr(M)$rank else r
}

# Per column of M, all(v == v[1]) && v[1] != 0 (a constant other than zero,
# NA as R's logic gives it), named by the columns as apply(M, 2, ...) names
# it, in compiled code: apply() would copy every column and form a logical
# vector of its rows.
.constant_columns <- function(M) {
  if (!is.double(M)) storage.mode(M) <- "double"
  out <- .Call("R_korvelinConstantColumns", M, PACKAGE = "korvelin")
  if (length(colnames(M))) names(out) <- colnames(M)
  out
}

# model.frame(formula, data, na.action = na.action). na.omit() takes the
# rows of a frame even when none is missing, which copies every variable:
# a frame of plain variables (see .plain_frame) with nothing that na.omit()
# would drop is kept as it is.
.model_frame <- function(formula, data, na.action) {
  if (identical(na.action, stats::na.omit)) {
    mf <- stats::model.frame(formula, data = data, na.action = stats::na.pass)
    # na.omit.data.frame's test of each atomic variable.
    complete <- TRUE
    for (x in mf) if (is.atomic(x) && any(is.na(x))) { complete <- FALSE; break }
    if (complete && .plain_frame(mf)) return(mf)
  }
  stats::model.frame(formula, data = data, na.action = na.action)
}

# A data frame whose every row taken is itself again: a plain data.frame of
# columns that `[` keeps whole (attributes no more than names, and a factor's
# levels and class). For such a frame data[seq_len(nrow(data)), ] would only
# copy every column.
.plain_frame <- function(data) {
  if (!identical(class(data), "data.frame")) return(FALSE)
  for (x in data) {
    at <- names(attributes(x))
    if (is.factor(x)) {
      if (!all(at %in% c("levels", "class", "names")) ||
          !identical(class(x), "factor") && !identical(class(x), c("ordered", "factor"))) return(FALSE)
    } else if (!is.atomic(x) || !all(at %in% "names")) {
      return(FALSE)
    }
  }
  TRUE
}

# droplevels() of a factor, the factor itself when that is what droplevels()
# would make of it: every level used, none NA, no attributes that factor()
# drops. droplevels() matches a million rows' labels against the levels.
.drop_levels <- function(g) {
  at <- names(attributes(g))
  same <- all(at %in% c("levels", "class", "names")) &&
    (identical(class(g), "factor") || identical(class(g), c("ordered", "factor"))) &&
    !anyNA(levels(g)) && all(tabulate(g, nlevels(g)) > 0L)
  if (same) g else droplevels(g)
}

# Stops when a variable of the model has infinite values; names it.
.check_finite_vars <- function(mf) {
  for (v in names(mf)) {
    x <- mf[[v]]
    if (is.numeric(x) && any(is.infinite(x))) {
      .fail("data", "variable ", sQuote(v, FALSE), " has infinite values")
    }
  }
}

# Columns of the fixed design that are linear combinations of the columns
# before them (the random design's columns first, when they give population
# means): dropped as lm drops them, their coefficients reported as NA.
.aliased_columns <- function(X, Zpop) {
  if (!ncol(X)) return(logical(0))
  M <- cbind(Zpop, X)
  qx <- qr(M, tol = 1e-7)
  keep <- qx$pivot[seq_len(qx$rank)]
  !(ncol(Zpop) + seq_len(ncol(X))) %in% keep
}

# Everything the sampler and the methods need from the formulas and the data.
.build_model <- function(formula, random, smooth, data, na.action, standardize,
                         subset = NULL, mixture = NULL,
                         family = list(family = "gaussian", link = "identity"),
                         offset = NULL) {
  parsed <- .parse_formulas(formula, random)
  if (!is.data.frame(data)) .fail("data", "must be a data frame")
  if (!is.null(offset)) data[[".korvelin.offset"]] <- offset
  if (!is.null(subset)) {
    if (is.logical(subset)) {
      if (length(subset) != nrow(data)) .fail("subset", "must have one value per row of 'data'")
      subset <- which(subset)
    }
    if (!is.numeric(subset) || anyNA(subset)) .fail("subset", "must be a logical or an index vector of rows")
    data <- data[subset, , drop = FALSE]
  }
  random <- parsed$random
  rnd <- .mixture_terms(parsed, mixture)
  for (t in c(list(rnd), rnd$further)) {
    missing_group <- setdiff(all.vars(t$group), names(data))
    if (length(missing_group)) {
      .fail(parsed$arg, "term ", paste0("(", .deparse1(t$formula[[2L]]), " | ", t$group_label, ")"),
            " has the grouping variable ", paste(sQuote(missing_group, FALSE), collapse = ", "),
            ", which is not in 'data'")
    }
  }
  formula <- stats::formula(stats::terms(parsed$fixed, data = data))
  smooths <- if (is.null(smooth)) NULL else .smooth_terms(smooth)

  vars <- unique(c(all.vars(formula), all.vars(rnd$formula), all.vars(rnd$group),
                   unlist(lapply(rnd$further, function(t) c(all.vars(t$formula), all.vars(t$group)))),
                   .smooth_vars(smooths)))
  absent <- vars[!(vars %in% names(data)) &
                   !vapply(vars, exists, TRUE, envir = environment(formula))]
  if (length(absent)) {
    .fail("data", "has no variable ", paste(sQuote(absent, FALSE), collapse = ", "))
  }
  allf <- stats::reformulate(sprintf("`%s`", vars), env = environment(formula))
  mf_all <- tryCatch(.model_frame(allf, data, na.action),
                     error = function(e) .fail("na.action", conditionMessage(e)))
  .check_finite_vars(mf_all)
  na_act <- attr(mf_all, "na.action")
  rows <- seq_len(nrow(data))
  if (!is.null(na_act)) rows <- rows[-as.integer(na_act)]
  if (!length(rows)) .fail("data", "has no complete rows")
  used <- if (length(rows) == nrow(data) && .plain_frame(data)) data else data[rows, , drop = FALSE]

  mff <- stats::model.frame(formula, used, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  y <- stats::model.response(mff)
  trials <- NULL
  if (family$family == "binomial") {
    br <- .binomial_response(y)
    y <- br$y
    trials <- br$trials
  } else if (family$family %in% c("poisson", "negbinomial")) {
    y <- .count_response(y, family$family)
  } else {
    if (!is.numeric(y) || !is.null(dim(y))) .fail("formula", "must have a numeric response vector")
    if (any(!is.finite(y))) .fail("formula", "response has infinite values")
  }
  if (length(y) < 2L || all(y == y[1L]) && (is.null(trials) || all(y == 0) ||
                                            all(y == trials))) {
    .fail("formula", "response is constant: there is nothing to fit")
  }
  off <- stats::model.offset(mff)
  if (is.null(off)) off <- numeric(length(y))
  if (!is.null(offset)) off <- off + used[[".korvelin.offset"]]
  if (any(!is.finite(off))) .fail("formula", "offset has missing or infinite values")
  tf <- stats::terms(mff)
  X <- stats::model.matrix(tf, mff)
  fixed_meta <- list(terms = stats::delete.response(tf), xlevels = stats::.getXlevels(tf, mff),
                     contrasts = attr(X, "contrasts"))

  mfr <- stats::model.frame(rnd$formula, used, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  tr <- stats::terms(mfr)
  Z <- stats::model.matrix(tr, mfr)
  if (!ncol(Z)) .fail(parsed$arg, "has no effect columns")
  if (.qr_rank(Z) < ncol(Z)) {
    .fail(parsed$arg, "has aliased columns: ", paste(colnames(Z), collapse = ", "))
  }
  random_meta <- list(terms = tr, xlevels = stats::.getXlevels(tr, mfr),
                      contrasts = attr(Z, "contrasts"))
  g <- .group_values(rnd$group, used, environment(random))
  if (length(g) != length(y)) .fail(parsed$arg, "grouping variable has the wrong length")
  g <- .drop_levels(as.factor(g))
  if (anyNA(g)) .fail(parsed$arg, "grouping variable has missing values")
  .check_grouping(rnd, g, Z, stats::delete.response(tf), parsed$arg)
  factors <- .build_factors(rnd$further, used, environment(random), stats::delete.response(tf),
                            parsed$arg)

  smoothed <- !is.null(smooths)
  # A smooth term centres the unit effects, save under the poisson family,
  # whose steps leave them as they are (the centring's move of the average
  # would change the log link's predictor): the random design's columns
  # then carry population means of their own, as without a smooth term.
  centred <- smoothed && !identical(family$family, "poisson")
  # Aliased fixed columns go, as in lm; with uncentred effects the random
  # design's columns count first.
  dup <- .match_columns(X, Z)
  if (centred) {
    aliased <- .aliased_columns(X, matrix(0, nrow(X), 0))
  } else {
    # Columns equal to a random column move to the unit effects whole.
    aliased <- rep(FALSE, ncol(X))
    aliased[is.na(dup)] <- .aliased_columns(X[, is.na(dup), drop = FALSE], Z)
  }
  if (any(aliased)) {
    message("korvelin: dropping aliased column", if (sum(aliased) > 1) "s", " of the fixed design: ",
            paste(colnames(X)[aliased], collapse = ", "))
  }
  dup[aliased] <- NA_integer_
  moved <- if (centred) rep(FALSE, ncol(X)) else !is.na(dup)
  infixed <- !moved & !aliased
  Xfix <- X[, infixed, drop = FALSE]
  # The smooth's unpenalized directions that the population's columns span
  # go: uncentred unit effects carry the random design's columns too.
  sblock <- if (smoothed) .build_smooth(smooths, used, if (centred) Xfix else cbind(Xfix, Z))

  yo <- y - off
  # The binary links' response has its scale fixed at 1 (the probit's latent
  # normal, the logit's weighted rows) and no centre to move, and the
  # counts' log link none either: the intercept's prior is centred at 0 on
  # the link scale.
  probit <- !identical(family$family, "gaussian")
  if (probit) yo <- numeric(length(y))
  scaleY <- if (standardize && !probit) stats::sd(yo) else 1
  if (!is.finite(scaleY) || scaleY <= 0) scaleY <- 1
  tz <- .design_transform(Z, standardize, scaleY, centre = FALSE)
  # Without a fixed intercept but with the unit effects' one, the fixed
  # columns are centred too; the unit intercepts then collect their centring.
  lend <- !centred && !is.na(tz$j0) && ncol(Xfix) > 0 &&
    !any(.constant_columns(Xfix))
  tx <- .design_transform(Xfix, standardize, scaleY, centre = if (lend) TRUE else NA)
  tx$cross <- if (lend) tx$a / Z[1, tz$j0] else numeric(ncol(Xfix))
  # The response's mean goes to the intercept that the sampler leaves free:
  # the fixed one, else (effects not centred) the unit effects' one. The
  # intercept's prior is centred there with standardize on or off.
  centre <- mean(yo)
  origin <- list(X = numeric(ncol(Xfix)), Z = numeric(ncol(Z)))
  if (!is.na(tx$j0)) {
    origin$X[tx$j0] <- centre / Xfix[1, tx$j0]
  } else if (!centred && !is.na(tz$j0)) {
    origin$Z[tz$j0] <- centre / Z[1, tz$j0]
  } else {
    centre <- 0
  }
  if (standardize && !probit) {
    tx$shift <- origin$X
    tz$shift <- origin$Z
  } else {
    centre <- 0
  }

  # Copies of the same numbers are held once: the response as the data's
  # own column, the random design as the fixed one when they agree.
  y <- unname(y)
  resp <- mf_all[[as.character(formula[[2L]])[1L]]]
  if (is.name(formula[[2L]]) && identical(y, resp)) y <- resp
  Xu <- unname(X)
  Zu <- unname(Z)
  if (identical(Xu, Zu)) Zu <- Xu
  list(
    formula = formula, random = random, smooth = smooth,
    y = y, trials = unname(trials), family = family,
    offset = unname(off), X = Xu, Z = Zu, group = g,
    # The data's row names of the rows used, which .model_rows() rebuilds
    # from their numbers when the data's are the automatic ones; the
    # sampler's order of the rows is rebuilt from the groups.
    rows = if (.row_names_info(data) < 0L) NULL else rownames(used), row_index = rows,
    na.action = na_act, nobs_data = nrow(data),
    fixed_names = colnames(X), effect_names = colnames(Z), aliased = which(aliased),
    fixed_block = which(infixed), moved = which(moved), moved_to = dup[moved],
    matched = dup,
    fixed_meta = fixed_meta, random_meta = random_meta, group_expr = rnd$group,
    group_label = rnd$group_label, correlated = rnd$correlated, bars = parsed$bars, factors = factors,
    units = levels(g), sizes = tabulate(g, nlevels(g)),
    smoothed = smoothed, sblock = sblock, standardize = standardize, origin = origin,
    lend = lend, frame = mf_all,
    scale = list(y = scaleY, centre = centre, X = tx, Z = tz)
  )
}

# The names of the rows used, as the data had them.
.model_rows <- function(model) {
  if (!is.null(model$rows)) model$rows else as.character(model$row_index)
}

# A binomial response as glm takes it: 0/1 numbers, logicals, a factor of
# two levels (the first a failure) or a matrix cbind(successes, failures).
# Gives the successes and, for the matrix, the trials of each row (NULL for
# one trial each).
.binomial_response <- function(y) {
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      .fail("formula", "response is a factor of ", nlevels(y), " levels, but the binomial family ",
            "needs two (the first a failure, the second a success)")
    }
    return(list(y = as.numeric(as.integer(y) == 2L), trials = NULL))
  }
  if (is.logical(y) && is.null(dim(y))) return(list(y = as.numeric(y), trials = NULL))
  if (is.matrix(y)) {
    if (ncol(y) != 2L || !is.numeric(y)) {
      .fail("formula", "response of the binomial family as a matrix must have two numeric ",
            "columns, cbind(successes, failures)")
    }
    if (any(!is.finite(y))) .fail("formula", "response has missing or infinite counts")
    if (any(y < 0)) .fail("formula", "response has negative counts in cbind(successes, failures)")
    if (any(y != round(y))) {
      .fail("formula", "response has counts that are not whole numbers in cbind(successes, failures)")
    }
    trials <- as.numeric(y[, 1] + y[, 2])
    return(list(y = as.numeric(y[, 1]), trials = trials))
  }
  if (!is.numeric(y) || !is.null(dim(y))) {
    .fail("formula", "response of the binomial family must be 0/1, logical, a two-level factor ",
          "or cbind(successes, failures)")
  }
  if (any(!is.finite(y))) .fail("formula", "response has infinite values")
  if (any(y != 0 & y != 1)) {
    bad <- unique(y[y != 0 & y != 1])
    .fail("formula", "response of the binomial family must be 0 or 1 (got ",
          paste(sort(utils::head(bad, 3)), collapse = ", "), if (length(bad) > 3) ", ...",
          "); for counts of trials write cbind(successes, failures)")
  }
  list(y = as.numeric(y), trials = NULL)
}

# The sampler's rows: the model's rows in unit order, and under a binary
# link each row of several trials as one row per trial (its successes
# first), whose Bernoulli likelihoods multiply to the row's binomial one.
# `outcome` is each sampler row's 0 or 1 (NULL for a normal response).
.sampler_rows <- function(model) {
  # Each unit's rows together, units in level order (fits of former
  # versions kept this order).
  o <- if (is.null(model$order)) order(as.integer(model$group)) else model$order
  if (.is_count(model)) return(list(rows = o, outcome = NULL, counts = model$y[o], sizes = model$sizes))
  if (!.is_binary(model)) return(list(rows = o, outcome = NULL, sizes = model$sizes))
  t <- if (is.null(model$trials)) rep(1, length(o)) else model$trials
  rows <- rep(o, t[o])
  y <- model$y[o]
  outcome <- unlist(lapply(seq_along(o), function(i) rep(c(1L, 0L), c(y[i], t[o[i]] - y[i]))),
                    use.names = FALSE)
  sizes <- tabulate(as.integer(model$group)[rows], length(model$units))
  if (any(sizes == 0L)) {
    .fail("formula", "response has no trials for ", sum(sizes == 0L), " unit(s) of ",
          model$group_label, ", which then have no data")
  }
  list(rows = rows, outcome = as.integer(outcome), sizes = sizes)
}

# How a design is presented to the sampler, and how its coefficients map
# back. With `centre`, or with a constant column (the intercept) present and
# `centre` not FALSE, the other columns are centred, which decorrelates the
# intercept from the slopes and from between-unit covariates: a Gibbs sampler
# that draws the fixed effects given the unit effects mixes slowly without
# it. That is a reparametrisation, so it is done with or without
# `standardize`, which only divides the columns by a scale of their own. Draws
# map back by coefficients %*% T + shift, so the intercept collects the
# centring of the other columns. The unit effects' design is only scaled:
# their covariance is diagonal, and a diagonal covariance of centred columns
# is a different model from one of the data's columns.
.design_transform <- function(M, standardize, s, centre = NA) {
  p <- ncol(M)
  a <- numeric(p)
  cc <- rep(1, p)
  tr <- diag(1, p)
  isconst <- .constant_columns(M)
  j0 <- if (any(isconst)) which(isconst)[1] else NA_integer_
  out <- list(a = a, c = cc, T = tr, shift = numeric(p), j0 = j0)
  if (!p) return(out)
  centring <- if (is.na(centre)) !is.na(j0) else centre
  for (j in seq_len(p)) {
    if (centring && !isconst[j]) {
      a[j] <- mean(M[, j])
      cc[j] <- stats::sd(M[, j])
    } else {
      cc[j] <- sqrt(mean(M[, j]^2))
    }
    if (!standardize || !is.finite(cc[j]) || cc[j] <= 0) cc[j] <- 1
  }
  tr <- diag(s / cc, p)
  if (!is.na(j0) && centring) {
    k <- M[1, j0]
    for (j in seq_len(p)[-j0]) tr[j, j0] <- -(a[j] / k) * s / cc[j]
  }
  list(a = a, c = cc, T = tr, shift = numeric(p), j0 = j0)
}

# The 42 sampler arguments for a model (rows in unit order, scaled), and the
# interface's run options: the prior vectors of .sampler_priors and the
# mixture's recording.
.model_args <- function(model, priors, alpha, components, burnin, nKeep, thin,
                        printEvery) {
  sr <- .sampler_rows(model)
  o <- sr$rows
  sc <- model$scale
  N <- length(o)
  # sweep(sweep(M[o, cols], 2, a), 2, c, "/") in one pass.
  centreScale <- function(M, cols, tr) {
    .Call("R_korvelinCentreScale", .as_double(M), as.integer(o), as.integer(cols),
          .as_double(tr$a), .as_double(tr$c), PACKAGE = "korvelin")
  }
  Xf <- centreScale(model$X, model$fixed_block, sc$X)
  Z <- centreScale(model$Z, seq_len(ncol(model$Z)), sc$Z)
  if (!is.null(model$sblock)) {
    B <- model$sblock$design[o, , drop = FALSE]
    pen <- model$sblock$penalty
    rdef <- model$sblock$deficiency
  } else {
    B <- matrix(0, N, 0)
    pen <- matrix(0, 0, 0)
    rdef <- 0L
  }
  sp <- .sampler_priors(model, priors)
  # The fits start at zero; an offset of zeros is the same vector.
  zeros <- if (identical(model$offset, numeric(N), num.eq = FALSE)) model$offset else rep(0, N)
  a <- list(
    nUnits = length(model$units), nObs = N, nComponents = components,
    nFixed = ncol(Xf), effectDim = ncol(Z), unitSizes = sr$sizes,
    response = if (!is.null(sr$counts)) log(sr$counts + 0.5) - model$offset[o]
               else if (is.null(sr$outcome)) ((model$y - model$offset)[o] - sc$centre) / sc$y
               else (2 * sr$outcome - 1) * sqrt(2 / pi) - model$offset[o],
    fixedFit = zeros, centringFit = zeros, penalizedFit = zeros, effectFit = zeros,
    fixedDesign = unname(Xf), penalizedDesign = unname(B), effectDesign = unname(Z),
    nPenalized = ncol(B), penaltyMatrix = unname(pen), burnin = burnin,
    nKeep = nKeep, thin = thin, printEvery = printEvery,
    penaltyRankDeficiency = rdef,
    alpha = alpha$start, alphaMode = alpha$mode, alphaShape = alpha$shape,
    alphaRate = alpha$rate, alphaGrid = alpha$grid, alphaGridProb = alpha$prob,
    errorVar = sp$errorVar)
  a <- c(a, sp$scalars)
  for (nm in names(a)) {
    if (nm %in% .dpm_int_args) a[[nm]] <- as.integer(a[[nm]])
    else storage.mode(a[[nm]]) <- "double"
  }
  a <- a[.dpm_arg_names]
  attr(a, "options") <- c(list(recordMixture = TRUE, omitUnitMeans = TRUE),
                          .effect_prior_options(model, priors, sp$vectors),
                          .factor_options(model, priors),
                          if (!is.null(sr$outcome)) .outcome_options(model, sr$outcome, o),
                          if (!is.null(sr$counts)) .count_options(model, priors, sr$counts, cbind(Xf, Z), o))
  a
}

# The counts and the log link's offset as the sampler's run options of the
# family; the negative binomial's with its size's prior and a start from
# the moments of a Poisson glm's fit.
.count_options <- function(model, priors, counts, X, rows) {
  off <- as.double(model$offset[rows])
  if (!.is_negbin(model)) return(list(poisson = as.double(counts), poissonOffset = off))
  fit <- if (ncol(X)) tryCatch(suppressWarnings(stats::glm.fit(
    X, counts, family = stats::poisson(), offset = off, intercept = FALSE,
    control = stats::glm.control(maxit = 50))), error = function(e) NULL)
  mu <- if (is.null(fit) || !all(is.finite(fit$fitted.values))) rep(mean(counts), length(counts))
        else fit$fitted.values
  list(negbinomial = as.double(counts), negbinomialOffset = off,
       sizePrior = as.double(c(priors$sizeShape, priors$sizeRate)),
       sizeStart = as.double(.start_size(counts, mu)))
}

# The binary outcomes and the link's offset as the sampler's run options of
# the model's link.
.outcome_options <- function(model, outcome, rows) {
  out <- list(outcome, as.double(model$offset[rows]))
  names(out) <- if (.is_logit(model)) c("logit", "logitOffset") else c("probit", "probitOffset")
  out
}

# The prior vectors as run options, with the effects' prior: the
# inverse-gamma prior, the original sampler's, goes as its rates alone (the
# compiled default, so that its options stay the original's), the half-t as
# its scales and degrees of freedom, and correlated effects (lme4's (x | g))
# as a full covariance, which only the half-t's hierarchical inverse-Wishart
# form gives.
.effect_prior_options <- function(model, priors, vectors) {
  halfT <- identical(priors$effectPrior, "half-t")
  correlated <- isTRUE(model$correlated) && ncol(model$Z) > 1L
  if (correlated && !halfT) {
    .fail("priors", "has effectPrior = \"inverse-gamma\", a prior for uncorrelated effects, ",
          "but the random term (", paste(model$effect_names, collapse = ", "),
          " | ", model$group_label, ") correlates them: write it with '||', as lme4's (x || g), ",
          "or keep effectPrior = \"half-t\"")
  }
  if (!halfT) return(vectors[names(vectors) != "effectSdScales"])
  c(vectors[names(vectors) != "effectVarRates"],
    list(effectPrior = "half-t", effectSdDf = as.double(priors$effectSdDf)),
    if (correlated) list(effectCovariance = TRUE))
}

# Per unit, the inverse of Z_i'Z_i in closed form for one and two effects,
# where a loop over many units would be slow, and which units it covers:
# those whose smaller eigenvalue exceeds `tol` times the larger.
.closed_inverse <- function(cross, tol) {
  n <- dim(cross)[1]
  q <- dim(cross)[2]
  inv <- array(0, c(n, q, q))
  full <- logical(n)
  if (q == 1L) {
    full <- cross[, 1, 1] > 0
    inv[full, 1, 1] <- 1 / cross[full, 1, 1]
  } else if (q == 2L) {
    a <- cross[, 1, 1]; b <- cross[, 1, 2]; d <- cross[, 2, 2]
    disc <- sqrt(pmax((a - d)^2 + 4 * b^2, 0))
    top <- (a + d + disc) / 2
    full <- top > 0 & (a + d - disc) / 2 > top * tol
    det <- a * d - b^2
    inv[full, 1, 1] <- d[full] / det[full]
    inv[full, 2, 2] <- a[full] / det[full]
    inv[full, 1, 2] <- inv[full, 2, 1] <- -b[full] / det[full]
  }
  list(inv = inv, full = full)
}

# Per unit, the pseudo-inverse of Z_i'Z_i (n x q x q): a unit with fewer rows
# than effects has a column space of its own, and any exact solution in it
# will do.
.unit_pinv <- function(cross) {
  q <- dim(cross)[2]
  closed <- .closed_inverse(cross, 1e-10)
  pinv <- closed$inv
  for (i in which(!closed$full)) {
    e <- eigen(matrix(cross[i, , ], q, q), symmetric = TRUE)
    keep <- e$values > max(e$values[1], 0) * 1e-10
    if (any(keep)) {
      V <- e$vectors[, keep, drop = FALSE]
      pinv[i, , ] <- V %*% (t(V) / e$values[keep])
    }
  }
  pinv
}

# Run options of the moves along the directions that the blocked updates
# cross slowly: components with their units, scales of the deviations with
# their variances, between-unit coefficients against the unit effects. Under
# a smooth the unit effects are centred, which these moves would undo.
.block_moves <- function(args, exact = FALSE) {
  if (args$effectDim == 0L) return(list())
  # Under the log link of counts only the shift along columns in the
  # units' spans leaves the likelihood alone, and so keeps its exact draw;
  # the effects are not centred there, smooth or not.
  if (exact) return(.between_unit_loadings(args$fixedDesign, args$effectDesign, args$unitSizes,
                                           near = 0))
  if (args$nPenalized > 0L) return(list())
  c(list(translateComponents = TRUE, scaleEffects = TRUE),
    .between_unit_loadings(args$fixedDesign, args$effectDesign, args$unitSizes))
}

# The fixed columns that lie, on every unit's rows, in or near the span of
# the unit's effect design (between-unit covariates, interactions of them
# with the random columns, and columns such as age^2 against random slopes
# on age), with their loadings g_i per unit, the unit-wise least-squares
# coefficients (X_j = Z_i g_i + r): the sampler draws along each such
# direction, in which the coefficient and the unit effects trade off,
# because the blocked updates cross it slowly.
#
# Along the direction the data see only r: where they outweigh the priors,
# beta_j's marginal sd is about sigma / |r|, while the fixed block, holding
# the effects, steps by about sigma / |X_j - mean|. The blocked updates'
# lag-one autocorrelation along it is then about 1 - |r|^2 / |X_j - mean|^2,
# and a column is taken when |r|^2 <= `near` |X_j - mean|^2: with the
# default half, where that autocorrelation reaches one half and the shift
# travels at least sqrt(2) times the block's step. Past it the column is
# mostly outside the spans, the data pin its coefficient, and the draw,
# cheap as it is, would buy little.
# Rows are in unit order, as the sampler sees them.
.between_unit_loadings <- function(X, Z, sizes, near = 0.5) {
  n <- length(sizes)
  q <- ncol(Z)
  if (!ncol(X) || !q || !n) return(NULL)
  g <- rep.int(seq_len(n), sizes)
  pinv <- .unit_pinv(.unit_cross(Z, g, n))
  columns <- integer(0)
  loadings <- list()
  for (j in seq_len(ncol(X))) {
    x <- X[, j]
    zx <- .unit_products(Z, x, g, n)
    gi <- .unit_apply(pinv, zx)
    resid <- x - .unit_fit(Z, gi, g)
    exact <- max(abs(resid)) <= 1e-9 * max(1, abs(x))
    if (exact || sum(resid^2) <= near * sum((x - mean(x))^2)) {
      columns <- c(columns, j)
      loadings[[length(loadings) + 1L]] <- as.vector(gi)
    }
  }
  if (!length(columns)) return(NULL)
  list(shiftColumns = as.integer(columns),
       shiftLoadings = matrix(unlist(loadings), q * n, length(columns)))
}

.bracket <- function(prefix, inner) {
  if (!length(inner)) return(character(0))
  paste0(prefix, "[", inner, "]")
}

# The sampler's draws of one chain on the data's scale, with names. Per draw
# the random-effects distribution is G = sum_k w_k N(loc_k, D); the
# population coefficient of a random column is the mean of G (plus the fixed
# coefficient of the same column when the effects are centred), and the unit
# effects b are reported as deviations from it. What one chain keeps:
# `draws`, the population quantities, the mixture and the effects of the
# units in `keep`; `labels`, a matrix of the units' components (raw bytes
# when K <= 255, else integers); `effect_sum`, the sum over the draws of
# every unit's effects (units x columns), added draw by draw to `sum0` when
# given (the sum of the draws before these), so that a chain run in pieces
# sums as the whole run does. The units' means, the locations of their
# components, are left to the labels and the recorded locations (the raw
# draws may hold them). A compact record (run option compactRecord, whose
# attributes hold the labels and the sums, from sum0 already) has the
# effects of the units in `keep` only, and no labels among its columns.
# With `covariance` (the run option effectCovariance) every draw ends in the
# q(q-1)/2 covariances of D above its diagonal, column by column.
.dpm_draws <- function(raw, model, K, keep = seq_along(model$units),
                       covariance = FALSE, sum0 = NULL) {
  sc <- model$scale
  nF <- length(model$fixed_block)
  P <- if (is.null(model$sblock)) 0L else ncol(model$sblock$design)
  q <- ncol(model$Z)
  n <- length(model$units)
  compact <- !is.null(attr(raw, "labels", exact = TRUE))
  nb <- if (compact) length(keep) else n
  pos <- 0L
  take <- function(k) { r <- pos + seq_len(k); pos <<- pos + k; r }
  i_err <- take(1L); i_beta <- take(nF); i_fm <- take(nF); i_fv <- take(nF)
  if (P > 0) { i_gam <- take(P); i_pv <- take(1L) }
  # The plain entry points record the units' means; the interface omits them.
  pairs <- .upper_pairs(if (covariance) q else 1L)
  nFac <- sum(.factor_widths(model))
  nSize <- if (.is_negbin(model)) 1L else 0L
  withMeans <- !compact &&
    ncol(raw) == pos + 2L * q * n + 3L * q + 2L + n + K * (1L + q) + nrow(pairs) + nFac + nSize
  i_b <- take(q * nb); i_mu <- if (withMeans) take(q * n); i_ev <- take(q); i_bm <- take(q)
  i_bv <- take(q); i_nocc <- take(1L); i_alpha <- take(1L); i_lab <- take(if (compact) 0L else n)
  i_w <- take(K); i_loc <- take(q * K); i_cov <- take(nrow(pairs)); i_fac <- take(nFac)
  i_size <- take(nSize)
  if (pos != ncol(raw)) stop("the sampler returned ", ncol(raw), " columns, expected ", pos)

  S <- nrow(raw)
  map <- function(idx, tr) {
    out <- raw[, idx, drop = FALSE] %*% tr$T
    sweep(out, 2, tr$shift, "+")
  }
  mapvar <- function(idx, tr) raw[, idx, drop = FALSE] %*% tr$T^2
  # Blocks by dimension (all m of dimension 1, then dimension 2, ...), mapped
  # column by column; the unit effects' transform is diagonal.
  mapblocks <- function(idx, m) {
    out <- matrix(0, S, q * m)
    for (r in seq_len(q)) {
      cr <- (r - 1L) * m + seq_len(m)
      out[, cr] <- raw[, idx[cr], drop = FALSE] * sc$Z$T[r, r] + sc$Z$shift[r]
    }
    out
  }
  # The unit effects' transform is diagonal, so D maps entry by entry; the
  # centring adjustments below shift locations only and leave D alone.
  tz <- diag(sc$Z$T)
  effect_cov <- raw[, i_cov, drop = FALSE] %*%
    diag(tz[pairs[, 1]] * tz[pairs[, 2]], nrow(pairs))
  # The fixed coefficients, their part lent to the intercepts and the mean
  # of G per draw as the compact record forms them for its sums.
  lendColumn <- if (isTRUE(model$lend)) as.integer(sc$Z$j0) else 0L
  w <- raw[, i_w, drop = FALSE]
  means <- .Call("R_korvelinDrawMeans", raw[, i_beta, drop = FALSE], w, raw[, i_loc, drop = FALSE],
                 as.double(sc$X$T), as.double(sc$X$shift), as.double(sc$X$cross), as.double(tz),
                 as.double(sc$Z$shift), lendColumn, PACKAGE = "korvelin")
  beta_fix <- means$beta
  # Only the kept units' effect draws are formed; every unit's sum over the
  # draws comes from the raw draws in compiled code, element by element as
  # for the kept ones.
  kept <- as.vector(outer(keep, (seq_len(q) - 1L) * n, "+"))
  b <- mapblocks(if (compact) i_b else i_b[kept], length(keep))
  loc <- mapblocks(i_loc, K)
  base_mean <- map(i_bm, sc$Z)
  lent <- means$lent
  nk <- length(keep)
  if (isTRUE(model$lend)) {
    j0 <- sc$Z$j0
    b[, (j0 - 1L) * nk + seq_len(nk)] <- b[, (j0 - 1L) * nk + seq_len(nk)] - lent
    loc[, (j0 - 1L) * K + seq_len(K)] <- loc[, (j0 - 1L) * K + seq_len(K)] - lent
    base_mean[, j0] <- base_mean[, j0] - lent
  }
  # Mean of G per draw, one column per random column: the rowSums() of the
  # weights times the locations.
  gmean <- means$gmean
  for (r in seq_len(q)) {
    cr <- (r - 1L) * nk + seq_len(nk)
    b[, cr] <- b[, cr, drop = FALSE] - gmean[, r]
  }
  sums <- if (compact) attr(raw, "effectSums", exact = TRUE) else
    .Call("R_korvelinEffectSums", raw, as.integer(i_b), as.double(tz),
          as.double(sc$Z$shift), if (isTRUE(model$lend)) as.double(lent),
          as.integer(lendColumn), gmean,
          if (!is.null(sum0)) as.double(sum0), PACKAGE = "korvelin")

  # Population coefficients: the fixed design's columns, then the random
  # columns that are not among them.
  pn <- .population_names(model)
  beta <- matrix(NA_real_, S, length(pn$all))
  beta[, model$fixed_block] <- beta_fix
  for (j in seq_along(model$fixed_names)) {
    r <- model$matched[j]
    if (is.na(r)) next
    beta[, j] <- if (j %in% model$fixed_block) beta[, j] + gmean[, r] else gmean[, r]
  }
  for (k in seq_along(pn$extra)) beta[, length(model$fixed_names) + k] <- gmean[, pn$extra[k]]
  if (length(model$aliased)) beta <- beta[, -model$aliased, drop = FALSE]

  fn <- model$fixed_names
  en <- model$effect_names
  un <- model$units
  # Names of the kept units' effects only: all units' would be q * n strings.
  unit_dim <- if (length(keep)) paste0(rep(un[keep], times = q), ",", rep(en, each = length(keep)))
              else character(0)
  comp_dim <- paste0(rep(seq_len(K), times = q), ",", rep(en, each = K))
  parts <- list(
    sigma2 = raw[, i_err] * sc$y^2,
    beta = beta,
    beta_mean = map(i_fm, sc$X),
    beta_var = mapvar(i_fv, sc$X))
  nm <- c("sigma2", .bracket("beta", pn$kept), .bracket("beta_mean", fn[model$fixed_block]),
          .bracket("beta_var", fn[model$fixed_block]))
  if (P > 0) {
    parts$smooth <- raw[, i_gam, drop = FALSE] * sc$y
    parts$smooth_var <- raw[, i_pv] * sc$y^2
    nm <- c(nm, .bracket("smooth", model$sblock$names), "smooth_var")
  }
  effect_sum <- matrix(sums, n, q, dimnames = list(un, en))
  parts <- c(parts, list(
    b = b,
    effect_var = mapvar(i_ev, sc$Z),
    effect_cov = effect_cov,
    base_mean = base_mean,
    base_var = mapvar(i_bv, sc$Z),
    n_clusters = raw[, i_nocc], alpha = raw[, i_alpha],
    w = w, loc = loc))
  nm <- c(nm, .bracket("b", unit_dim),
          .bracket("effect_var", en),
          .bracket("effect_cov", .pair_names(en, pairs)),
          .bracket("base_mean", en),
          .bracket("base_var", en), "n_clusters", "alpha",
          .bracket("w", seq_len(K)), .bracket("loc", comp_dim))
  out <- do.call(cbind, lapply(parts, as.matrix))
  dimnames(out) <- list(NULL, nm)
  if (nFac > 0) out <- cbind(out, .factor_draws(raw, model, i_fac))
  # The negative binomial's size is on the counts' own scale.
  if (nSize) out <- cbind(out, size = raw[, i_size])
  labels <- if (compact) attr(raw, "labels", exact = TRUE) else
    .Call("R_korvelinLabelColumns", raw, as.integer(i_lab), as.integer(K), PACKAGE = "korvelin")
  # The compact record names the columns as it makes the matrix: naming
  # them here would copy it.
  if (!identical(dimnames(labels), list(NULL, un))) dimnames(labels) <- list(NULL, un)
  list(draws = out, labels = labels, effect_sum = effect_sum)
}

# The pairs (l, m), l < m, of q effects in the order in which the sampler
# records D above its diagonal: m = 2..q, and l = 1..m-1 for each.
.upper_pairs <- function(q) {
  m <- rep(seq_len(q), seq_len(q) - 1L)
  l <- unlist(lapply(seq_len(q) - 1L, seq_len))
  cbind(l = l, m = m)
}

# "a,b" for every pair of effect names (paste0 alone would give one "," for
# no pairs).
.pair_names <- function(en, pairs, sep = ",") {
  if (!nrow(pairs)) return(character(0))
  paste0(en[pairs[, 1]], sep, en[pairs[, 2]])
}

# Names of the population-level coefficients: every column of the fixed
# design (aliased ones included in `all`, left out of `kept`), then the
# random design's columns that are not in it (`extra`, their indices).
.population_names <- function(model) {
  extra <- setdiff(seq_along(model$effect_names), model$matched[!is.na(model$matched)])
  all <- c(model$fixed_names, model$effect_names[extra])
  kept <- if (length(model$aliased)) all[-model$aliased] else all
  list(all = all, kept = kept, extra = extra)
}
