# The model-fitting function: formulas in, a korvelin fit with every chain out.

#' Fit a linear mixed model with a Dirichlet-process mixture of unit effects
#'
#' Fits \eqn{y = X\beta + f(\cdot) + Z b_i + e} by Markov chain Monte Carlo:
#' fixed effects from \code{formula}, optional smooth terms from
#' \code{smooth}, and unit effects \eqn{b_i} (one vector per level of the
#' grouping factor in \code{random}) whose means follow a truncated
#' Dirichlet-process mixture of normal distributions with \code{components}
#' components. The sampler itself is compiled code (see
#' \code{\link{korvelin_call}}); this function builds its arguments, runs
#' the chains and returns the draws with names, on the data's scale.
#'
#' @section Population-level coefficients: Each draw defines the
#'   random-effects distribution \eqn{G = \sum_k w_k N(\mu_k, D)} of the
#'   units' coefficients (\code{w[k]} and \code{loc[k,column]} are recorded
#'   with every draw, \code{effect_var[...]} is the diagonal of \eqn{D} and,
#'   for correlated effects, \code{effect_cov[a,b]} its entries off the
#'   diagonal, one per pair of columns). The
#'   population-level coefficient of a column of the unit-effect design is the
#'   mean of \eqn{G}, \eqn{\sum_k w_k \mu_k}: the mean of the distribution
#'   that new units come from, not the average of the units that happen to be
#'   in the data, so its uncertainty includes the spread between units, as
#'   the standard errors of \code{lme} and \code{lmer} do. Without
#'   \code{smooth}, a column in both designs leaves the fixed design (the unit
#'   effects carry it whole) and \code{beta[...]} is the mean of \eqn{G};
#'   with \code{smooth} the unit effects are centred (except under
#'   \code{family = poisson}, which treats such columns as without
#'   \code{smooth}), such columns stay in the fixed design and
#'   \code{beta[...]} is the fixed coefficient plus the mean of \eqn{G}. A random column that is not in \code{formula} gets a
#'   \code{beta[...]} of its own, the mean of \eqn{G} in that column. The
#'   unit effects \code{b[...]} are reported as deviations from these
#'   coefficients. Aliased columns of the fixed design are dropped with a
#'   message and reported as \code{NA} by \code{fixef()}; an \code{offset()}
#'   term is subtracted from the response and added back in \code{fitted()}
#'   and \code{predict()}.
#'
#' @section Between-unit covariates: A fixed column that is constant within
#'   every unit (a treatment given to whole units), or more generally lies on
#'   every unit's rows in the span of its unit-effect design (such a
#'   treatment times a random slope), trades off against the unit effects:
#'   its coefficient can move by \eqn{t} while every unit's effects move by
#'   \eqn{-t g_i} without changing the fit. The blocked updates cross that
#'   direction only slowly. Without \code{smooth}, every sweep of the
#'   default samplers therefore also draws \eqn{t} from its full
#'   conditional, which is normal, so the
#'   chain mixes as well for such columns as for the others (on
#'   \code{nlme::BodyWeight}, the diet effects' bulk effective sample size in
#'   4 chains of 4,000 iterations goes from 6 to about 6,000).
#'
#'   A column that lies only nearly in those spans, such as \code{I(age^2)}
#'   against random slopes on \code{age}, trades off the same way, with the
#'   fit moving only by \eqn{t r} for the column's part \eqn{r} outside the
#'   spans (the units' least-squares residuals): it is taken when
#'   \eqn{|r|^2} is at most half the column's sum of squares about its
#'   mean, and its draw of \eqn{t} sees that change of fit too. Since such
#'   loadings are mostly alike from unit to unit, the mixture moves with
#'   them: every location, the units' means and the base mean by \eqn{-t}
#'   times the average loading. On \code{datasets::Loblolly}, \code{height
#'   ~ age + I(age^2) + (age | Seed)} with the defaults, the bulk effective
#'   sample size of \code{beta[I(age^2)]} goes from about 30 to about 3,900,
#'   and every coefficient's R-hat from up to 1.12 to 1.00.
#'
#'   Under the binary families and the negative binomial, a column that
#'   varies partly between and partly within units (\code{urban} in
#'   \pkg{mlmRev}'s \code{Contraception}, against district intercepts)
#'   trades off against the unit effects without lying near their spans.
#'   There every sampler but \code{"blocked"} draws the fixed coefficients
#'   from their conditional with the unit effects integrated out (given the
#'   Polya-Gamma weights or the latent normals, the mixture and the
#'   variances), and the unit effects right after given them, so that the
#'   two draws together are one draw of both; the integration costs a few
#'   products of each unit's small system per iteration. On
#'   \code{Contraception} (\code{use ~ age + I(age^2) + urban + livch + (1
#'   | district)}, \code{family = binomial}, 4 chains of 2,000 iterations,
#'   seeds 4 to 11) the bulk ESS of \code{beta[urbanY]} per 1,000 draws goes
#'   from about 470 to 680 at 10 components and from 560 to 800 with one,
#'   the other coefficients' by 3 to 12\%, the district sd's by -5 and +2\%
#'   (within the spread between seeds).
#'   \code{options(korvelin.integrated_fixed = FALSE)} draws the
#'   coefficients given the unit effects instead, as the normal family (whose
#'   mixture parameters mixed more slowly with the integrated draw), the
#'   poisson family (whose steps are Metropolis-Hastings steps) and fits
#'   with \code{smooth} (whose unit effects are centred) always do.
#'
#' @section Correlated effects: lme4's \code{(x | g)} gives the mixture's
#'   effects a full covariance \eqn{D} within the components, shared by
#'   them, with the hierarchical inverse-Wishart prior of Huang and Wand
#'   (2013; see \code{\link{korvelin_priors}}); \code{(x || g)} keeps it
#'   diagonal. Every step reads the whole matrix: the units' systems, the
#'   allocation (on effects whitened by \eqn{D}'s Cholesky factor), the
#'   locations, the scale and translation moves; the collapsed labels and
#'   the split-merge moves, which integrate the locations out dimension by
#'   dimension, run in the basis where \eqn{D} and the base distribution's
#'   covariance are both diagonal, which leaves their probabilities as they
#'   are.
#'
#' @section Further grouping factors: Every grouping factor but the
#'   mixture's (crossed, \code{(1 | plate) + (1 | sample)}, or nested,
#'   \code{(1 | batch/cask)}) has normal effects \eqn{u_k \sim N(0, D_f)},
#'   a block of the sampler drawn level by level given the rest, its
#'   covariance after, under the prior of the mixture's effects (half-t sds
#'   with scales \code{effectSdScale} times \eqn{sd(y)} over the root mean
#'   square of each column, or the inverse-gamma). Where both the mixture's
#'   and a factor's designs have an intercept, each sweep also draws the
#'   translation that moves the whole mixture (effects, locations, base
#'   mean) up and the factor's intercepts down, which leaves the fit as it
#'   is, from its full conditional; for a factor nested in the mixture's
#'   units, or with the units nested in it, the same translation is drawn
#'   for every group. These keep the overall level and the factors' means
#'   from trading off slowly. Every sampler but \code{"blocked"} also
#'   translates the intercepts of a factor whose levels nest in another's
#'   (lecturers in departments) against that factor's, level by level of
#'   it, which lets the outer factor's variance mix three to four times
#'   faster on lme4's InstEval. The levels of a factor are solved on several threads with
#'   \code{threads}; the draws do not depend on their number. Draws: \code{re_var[factor,column]},
#'   \code{re_cov[factor,column,column]} and the effects
#'   \code{u[factor,level,column]}. \code{ranef()}, \code{coef()} and
#'   \code{VarCorr()} list every factor; \code{predict()} and
#'   \code{fitted()} add their effects, \code{re.form} chooses which
#'   (\code{~ (1 | plate)} keeps the plate effects only), and a new level
#'   is drawn from \eqn{N(0, D_f)} with \code{allow.new.levels = TRUE}. The
#'   marginal log-likelihood integrates the mixture's effects out given the
#'   further factors' effects.
#'
#' @section Convergence: After the fit, a warning names every
#'   label-invariant quantity (coefficients, variances, \code{alpha},
#'   \code{n_clusters}) whose R-hat exceeds 1.05 or whose bulk effective
#'   sample size is below 100, and \code{n_clusters} when it equals
#'   \code{components} in every draw (it has no diagnostics then, but is
#'   the sign of a truncation that binds). A second warning says when all
#'   \code{components} are occupied in at least 5\% of the draws (see
#'   \code{components}). \code{options(korvelin.check_convergence =
#'   FALSE)} turns both checks off.
#'
#' @section Starting values: With \code{init = "fit"} (the default) every
#'   chain starts from a cheap fit of the model: least squares for the
#'   coefficients, each unit's own least-squares fit shrunk toward them for
#'   the unit effects (the mixed model's predictions given the variances),
#'   the error variance of the units' own fits, and per random column the
#'   variance of those fits over the units less their sampling variance, as
#'   effect variance and base variance; all units start in one component at
#'   the mean of their effects. Each chain jitters that start from its own
#'   random stream before the sampler runs (the coefficients by a standard
#'   error, each unit's effects by their conditional standard deviation, the
#'   variances by a factor of about \eqn{e^{\pm 0.2}}), so the chains start
#'   apart and R-hat still compares them, and the draws are the same for a
#'   seed whatever the plan. On \code{Loblolly} (\code{height ~ age +
#'   I(age^2)}, \code{~ age | Seed}) chains started as \code{init = "zero"}
#'   does can spend their burn-in and more at error variances near 20 where
#'   REML gives 0.48. \code{init = "zero"} (or \code{0}) is the original
#'   sampler's start: coefficients and unit effects at zero, unit effect and
#'   base variances at 1 on the sampler's scale, the error variance at the
#'   calibrated \eqn{s^2}; with \code{sampler = "blocked"} and \code{base =
#'   "units"} it reproduces \code{.Call("R_DPMmodel", ...)} with
#'   \code{fit$args}. \code{init = "clusters"} starts as \code{"fit"} does
#'   but with the units split among a few components: each chain clusters
#'   its jittered unit effects by k-means into 1 to \code{min(components,
#'   8)} groups, the number picked by BIC, moves the units near the
#'   borders by a few rounds of assignment to the most probable normal
#'   group, starts each occupied component at
#'   its group's mean with a weight by its size, and the effect variances at
#'   the spread within the groups (with a smooth, whose centred effects
#'   have their mean in the fixed design, it is \code{"fit"}'s start). From
#'   one component the first allocation
#'   spreads the units over all \code{components}, and on many units (20,000
#'   of three clusters and more) the chains then take thousands of
#'   iterations to merge them again, each with a smaller effect variance
#'   than the posterior's (bench/MIXING.md, "Many components at the start").
#'
#' @section Smooth terms: Every term of \code{smooth} (\code{s()},
#'   \code{te()}, \code{ti()}, \code{t2()} of \pkg{mgcv}) is set up by
#'   \code{mgcv::smoothCon(..., absorb.cons = TRUE)}. All terms form one
#'   penalized block with a block-diagonal penalty and \emph{one} variance;
#'   the unpenalized directions of a term (a spline's linear trend) that the
#'   fixed design already spans (under \code{family = poisson} with the
#'   unit-effect design's columns) are dropped, the remaining ones count in the
#'   penalty's rank deficiency.
#'
#' @section Base distribution: The mixture's base distribution (the normal
#'   prior of the component locations, with mean and variance of its own) is
#'   updated by default from the \code{components} component locations
#'   (\code{base = "components"}), its full conditional under the model.
#'   \code{base = "units"} with \code{sampler = "blocked"} and the
#'   inverse-gamma prior of the original sampler
#'   (\code{priors = korvelin_priors(effectPrior = "inverse-gamma")})
#'   reproduces the original sampler (\code{.Call("R_DPMmodel", ...)}, the
#'   same draws for the same seed), which draws the base distribution from
#'   sums over the units' means: every occupied location counted
#'   once per member unit, empty components left out. That is not the full
#'   conditional of the prior on the component locations, and a
#'   joint-distribution check shows that it does not leave the posterior
#'   invariant: the base distribution comes out too certain and the chain
#'   mixes slowly.
#'
#' @section Samplers: Every sampler fits the same model with the same
#'   blocks for the coefficients, variances and unit effects; they differ in
#'   how the mixture moves. \code{sampler = "blocked"} is the truncated
#'   blocked Gibbs sampler (the stick fractions given the labels, \code{alpha}
#'   given the fractions, the labels given everything) and reproduces the
#'   original sampler's draws exactly. Its fixed effects and variances mix
#'   well in most models, but \code{alpha} and the number of clusters move slowly: \code{alpha}
#'   only as far as the fractions let it, and the fractions are tied to the
#'   components' order. \code{sampler = "moves"} adds three things after
#'   the allocation of the units: label-switching Metropolis-Hastings moves
#'   (two occupied components exchange labels; neighbouring components
#'   exchange labels with their fractions, or with their weights while every
#'   other weight stays fixed), \code{alpha} drawn given the labels with the
#'   fractions integrated out (a slice sampler on \eqn{\log\alpha} for a
#'   gamma prior, exactly on a grid), and then the fractions given
#'   \code{alpha}. They cost next to nothing per iteration.
#'   Without \code{smooth}, every sampler but \code{"blocked"} also draws
#'   along the directions that the blocked updates cross slowly for the coefficients and variances (see
#'   "Between-unit covariates"): each occupied component's location moves
#'   together with its units' effects, and per dimension the units'
#'   deviations from their locations are scaled together with the effect
#'   variance (a slice sampler on the scale), so that the mean of \eqn{G} and
#'   the effect variances mix well even when the data pin each unit's
#'   effects much tighter than the spread between units does.
#'   \code{sampler = "split-merge"}, the default, adds to these two moves
#'   of the partition in which the locations of the components involved and
#'   the stick fractions are integrated out: a split-merge move (Jain and
#'   Neal 2004), so that a cluster can form or dissolve in one step instead
#'   of unit by unit, and a scan that draws each unit's label given the other
#'   units' labels. The scan lets a unit leave a small cluster, which the
#'   blocked allocation hardly does (there a cluster's location sits on its
#'   few units), and two components at one place merge instead of sharing
#'   their units; the locations are then drawn again given the labels, the
#'   fractions and \code{alpha} given the labels. Together they cost more
#'   than the allocation: an iteration takes 1.6 to 2 times as long as with
#'   \code{"moves"}. Every sampler
#'   leaves the same posterior invariant (a joint-distribution check covers
#'   each move). Keep the default in general: \code{alpha} and
#'   \code{n_clusters} mix many times faster than with the
#'   blocked sampler (on 5,000 groups and 4 chains of 2,000 iterations, bulk
#'   ESS of \code{n_clusters} about 300 against 6, R-hat about 1.02 against
#'   1.9), and a fit started in one component settles within about 1,500
#'   iterations on 20,000 units where the blocked sampler still holds three
#'   times too many clusters after 6,000. The price is paid by the
#'   coefficients and variances, which mix as well per iteration: about 0.5
#'   to 0.7 of the blocked sampler's ESS per second. \code{"moves"}
#'   suits fits where the coefficients matter most and the clusters little
#'   (its \code{alpha} and \code{n_clusters} mix up to a few times slower);
#'   \code{"blocked"} reproduces earlier results and the original sampler's
#'   draws.
#'
#'   On small models an iteration of the blocked sweep takes microseconds and
#'   the moves' own costs would dominate it; there they run on a schedule by
#'   iteration number, the other iterations being blocked sweeps: with fewer
#'   than 1,024 units (and at least 32) the moves beyond the blocked sweep
#'   run in every \eqn{m}-th iteration, \eqn{m = \min(16, \lfloor 1024 / n
#'   \rfloor)} for \eqn{n} units, and the scales of the deviations in every
#'   second once \eqn{m \ge 16}; only under the normal response, whose sweep
#'   is the cheap one (the binary and count families draw a latent value or
#'   a weight per row, and keep every move in every iteration). On 60 units an iteration of the default then costs about
#'   1.2 times the blocked sampler's instead of 2.6 times, and the fit reaches
#'   R-hat 1.05 and bulk ESS 400 on every quantity in about the same time.
#'   Any fixed schedule of kernels that each leave the posterior invariant
#'   does too, and it depends on the iteration's number alone, so the draws
#'   are the same for every thread count and a continued fit is the longer
#'   one.
#'
#' @section What a fit keeps: Per draw the fit keeps the population
#'   quantities, the mixture (weights and locations) and the units' component
#'   labels (one byte each, a raw matrix, when \code{components} is at most
#'   255, else integers); the draws of each unit's effects only for the units
#'   in \code{keep}. The sampler records no more than that: a large fit
#'   takes memory in proportion to what it keeps. Without them, \code{ranef()}, \code{fitted()} and
#'   \code{predict(interval = "none")} still give posterior means (the fit
#'   keeps each unit's sum of effects over the draws), and
#'   \code{log_lik(type = "marginal")} needs no unit effects; intervals at
#'   the unit level, \code{posterior_epred()} and the conditional
#'   \code{log_lik()} need the draws of the units they concern. The unit
#'   means \code{mu[unit,column]} are the locations of the units' components
#'   and are rebuilt from the labels by \code{as_draws()}, which gives
#'   them, as every unit's draws, when asked by name (see
#'   \code{\link{conversions}}). The sampler's own arguments
#'   (\code{fit$args}) are rebuilt from the model when asked for, not kept.
#'
#' @section Chains and random numbers: With \code{seed}, chain \eqn{c} runs on
#'   its own L'Ecuyer-CMRG stream, the \eqn{c}-th stream derived from
#'   \code{set.seed(seed, kind = "L'Ecuyer-CMRG")} by
#'   \code{parallel::nextRNGStream}; the user's random-number kind and state
#'   are restored afterwards. When \pkg{future.apply} is installed the chains
#'   run through \code{future.apply::future_lapply}, so
#'   \code{future::plan(future::multisession)} runs them on local cores; the
#'   draws are the same whatever the plan. Interrupting the fit interrupts
#'   the chains that workers on the same machine still run, under
#'   \code{future::multisession} as under \code{future::cluster} with local
#'   workers, so that they are free for the next fit. Workers on other
#'   machines (a cluster plan of remote hosts) cannot be reached: their
#'   chains run on to the end, and until then those workers are busy, so
#'   the next fit on them waits. One chain without \code{seed} uses the
#'   session's random-number state as it stands, so \code{set.seed()} before
#'   the call reproduces it; several chains without \code{seed} take their
#'   seed from the session's stream.
#'
#' @param formula two-sided formula of the response and the fixed effects,
#'   as for \code{lm} (factors, interactions, the intercept), optionally
#'   with random-effects terms in \pkg{lme4}'s syntax:
#'   \code{Reaction ~ Days + (Days | Subject)}. \code{(x | g)} gives
#'   correlated effects of \code{x} (and an intercept) per level of
#'   \code{g}, \code{(x || g)} independent ones, as do
#'   \code{(1 | g) + (0 + x | g)}; \code{(1 | a/b)} is
#'   \code{(1 | a) + (1 | a:b)}, and \code{a:b} groups by the combinations
#'   of \code{a} and \code{b}. The fixed part is the formula without these
#'   terms. The terms on one grouping factor form one effect design, coded as
#'   one formula codes its terms (so \code{(1 | g) + (0 + f | g)} with a
#'   factor \code{f} gives an intercept and \code{f}'s contrasts, as
#'   \code{(f || g)}). The effects of the mixture's grouping factor (see
#'   \code{mixture}) follow the Dirichlet-process mixture; those of every
#'   further grouping factor, crossed or nested, are normal with mean zero
#'   and a covariance of their own (see "Further grouping factors"). The
#'   response is modelled as
#'   normal by default: one with two distinct values, or of non-negative whole numbers
#'   with at most 10 distinct values, gets a warning naming the
#'   family (\code{binomial}, or \code{lme4::glmer}'s
#'   \code{poisson}) that suits it. See \code{family} for binary responses.
#' @param random instead of random-effects terms in \code{formula}, a
#'   one-sided formula \code{~ terms | group} (correlated effects, the same
#'   as \code{(terms | group)} in \code{formula}) or
#'   \code{~ terms || group} (independent effects); giving both is an
#'   error. The levels of the grouping factor are the units;
#'   \code{interaction(a, b)} or \code{a:b} makes one unit of every
#'   combination.
#' @param data a data frame holding the variables.
#' @param smooth \code{NULL} or a one-sided formula of smooth terms, such as
#'   \code{~ s(x)}.
#' @param components number of mixture components (truncation level), at
#'   least 1; with 1 the unit effects are normal. It bounds the number of
#'   clusters the posterior can form, so choose it well above the number you
#'   expect: the fit warns when all components are occupied in 5\% of the
#'   draws or more (\code{n_clusters} at \code{components}), and then a
#'   larger value (say twice as many) is needed; with room to spare, more
#'   components change the fit little and cost time and memory in proportion.
#'   At most one component per unit can be occupied, so a value above the
#'   number of units is capped at it with a message. Every kept draw records the
#'   mixture (\code{components} weights and locations per random column), so
#'   the kept draws of all chains must fit in the memory available (or in
#'   \code{getOption("korvelin.max_memory")} bytes, when set) and a draw in
#'   \code{.Machine$integer.max} columns; a larger value is an error that
#'   gives the bound.
#' @param alpha the concentration parameter: a \code{\link{dp_alpha}} object,
#'   or a positive number for a fixed value.
#' @param priors a \code{\link{korvelin_priors}} object (or a list of its
#'   arguments).
#' @param iter total number of iterations per chain, burn-in included.
#' @param burnin number of leading iterations not kept.
#' @param thin keep every \code{thin}-th iteration after the burn-in.
#' @param chains number of independent chains.
#' @param seed \code{NULL} or a whole number seeding all chains (as for
#'   \code{set.seed}).
#' @param init where the chains start: \code{"fit"} (a cheap fit of the
#'   model, jittered per chain), \code{"clusters"} (that fit with the units
#'   split among a few components) or \code{"zero"} (or \code{0}, the
#'   original sampler's start); see "Starting values".
#' @param base \code{"components"} or \code{"units"}; see "Base distribution".
#' @param sampler \code{"split-merge"}, \code{"moves"} or \code{"blocked"}:
#'   how the mixture moves; see "Samplers".
#' @param progress \code{TRUE} shows a progress bar per chain with the
#'   elapsed and the estimated remaining time, \code{FALSE} runs silently;
#'   by default only interactive sessions show it.
#' @param keep which units' effect draws the fit keeps: \code{TRUE} (all
#'   units), \code{FALSE} (none), names or indices of units, or \code{NULL}
#'   (the default: all units when there are at most 2,000 of them, none
#'   otherwise). See "What a fit keeps".
#' @param na.action what to do with rows with missing values, as for
#'   \code{lm}; \code{na.exclude} pads fitted values and residuals.
#' @param standardize divide the response and the designs' columns by
#'   scales of their own for the sampler. This changes how the sampler sees
#'   the problem, never the model: the priors are set relative to the data's
#'   scales either way (see \code{\link{korvelin_priors}}), the unit effects'
#'   columns are scaled but never centred (a diagonal covariance of centred
#'   columns would be another model), and the draws are mapped back exactly.
#' @param offset an optional offset on the link scale, as \code{glm}'s: an
#'   expression evaluated in \code{data} (such as \code{log(exposure)}),
#'   one value per row of \code{data}, added to any \code{offset()} of
#'   the formula. \code{predict()} with new data evaluates it there.
#' @param subset an optional expression or vector selecting the rows of
#'   \code{data} to use, as for \code{lm}.
#' @param weights not supported: the model has one error variance for all
#'   observations; giving it is an error.
#' @param mixture the grouping factor whose unit effects follow the
#'   Dirichlet-process mixture: a one-sided formula such as
#'   \code{~ Subject}, or its label as a string (\code{"Subject"},
#'   \code{"a:b"}). With one grouping factor it is that one; with several it
#'   must be given.
#' @param family the response distribution, as \code{glm} takes it (a
#'   family object, its function or its name): \code{gaussian} with the
#'   identity link, or \code{binomial} with the logit link (its default, so
#'   \code{binomial} and \code{"binomial"} alone) or the probit link
#'   (\code{binomial(link = "probit")}), \code{poisson} with the log link,
#'   or \code{\link{negbinomial}()} (log link, its size sampled). Other
#'   families and links are an error that names what is available. The
#'   binomial response is, as for \code{glm}, 0/1 numbers, logicals, a
#'   factor of two levels (the first a failure) or
#'   \code{cbind(successes, failures)}; an \code{offset()} is on the link
#'   scale. The probit model is fitted exactly through its latent normal
#'   response (Albert and Chib 1993): \eqn{y_j = 1} when \eqn{z_j > 0},
#'   \eqn{z_j \sim N(\eta_j, 1)}, with \eqn{\eta_j} the whole linear
#'   predictor, the latent \eqn{z_j} drawn given the outcome at the start
#'   of every iteration and the error variance fixed at 1 (\code{sigma2} is 1
#'   in every draw). A row of \eqn{t} trials counts as \eqn{t} Bernoulli
#'   outcomes in the sampler, whose likelihoods multiply to the binomial
#'   one; fitted values, predictions and \code{log_lik} keep the rows of the
#'   data. The priors' scales are those of the link (see
#'   \code{\link{korvelin_priors}}), and the chains start from a probit
#'   \code{glm} fit without the unit effects.
#'
#'   The logit model is fitted exactly by Polya-Gamma augmentation (Polson,
#'   Scott and Windle 2013): at the start of every iteration each Bernoulli
#'   row draws \eqn{\omega_j \sim PG(1, \eta_j)} given the whole linear
#'   predictor, and the rest of the iteration sees the normal model of
#'   response \eqn{(y_j - 1/2)/\omega_j} and precision \eqn{\omega_j} (error
#'   variance fixed at 1 as for the probit: \code{sigma2} is 1 in every
#'   draw). The designs' cross products are then formed afresh in every
#'   iteration, which costs about one pass over the designs more than a
#'   gaussian iteration. Trials expand to Bernoulli rows as for the probit,
#'   and the chains start from a logit \code{glm} fit without the unit
#'   effects. Further grouping factors take the same weights: their designs
#'   and per-level products are scaled and formed afresh in every iteration
#'   too.
#'
#'   The negative binomial (\code{family = negbinomial()}) takes counts of
#'   mean \eqn{\mu_j = \exp(\eta_j)} and variance \eqn{\mu_j + \mu_j^2/r},
#'   the size \eqn{r} sampled under the gamma prior of
#'   \code{\link{korvelin_priors}}'s \code{sizeShape} and \code{sizeRate}; its
#'   draws are the column \code{size}, in \code{summary()} and the
#'   convergence checks with the rest. It takes the logit's steps (Polson,
#'   Scott and Windle 2013): with \eqn{\psi_j = \eta_j - \log r} the
#'   counts' likelihood is \eqn{e^{\psi_j y_j} / (1 + e^{\psi_j})^{y_j +
#'   r}}, so each row draws \eqn{\omega_j \sim PG(y_j + r, \psi_j)} and the
#'   rest of the iteration sees the normal model of response \eqn{(y_j -
#'   r)/(2\omega_j)}, precision \eqn{\omega_j} and link offset \eqn{-\log r}
#'   (with the model's offset). The size is drawn first in each iteration,
#'   given the predictor with the weights integrated out, by slice sampling
#'   on \eqn{\log r}. \eqn{y_j + r} is not a whole number, so the weights
#'   come from the Polya-Gamma sampler's gamma series with a moment-matched
#'   gamma for its tail: mean and variance exact, the higher cumulants off
#'   by far less than a run could see (the figures are in
#'   bench/polyagamma.R), which makes these draws close to, not exactly, the
#'   augmented model's. That series costs about 30 gamma variates per row,
#'   so an iteration costs several times the logit's. Fitted values,
#'   \code{predict()}, \code{simulate()}, \code{posterior_predict()} and
#'   \code{log_lik()} use each draw's size; Pearson and deviance residuals
#'   (as MASS's \code{negative.binomial}) the size's posterior median. The
#'   chains start from a Poisson \code{glm} fit without the unit effects, the
#'   size from its moments.
#'
#'   The poisson model (counts: whole numbers \eqn{\ge 0}; an
#'   \code{offset()} or the \code{offset} argument, such as the log
#'   exposure, on the log scale) is fitted exactly by Metropolis-Hastings
#'   within Gibbs. The fixed coefficients are one block and each unit's
#'   effects another; each block's proposal is built from its normal
#'   conditional under the working (IWLS) model at the current value
#'   (Gamerman 1997: weights \eqn{\mu_j}, working response \eqn{\eta_j +
#'   (y_j - \mu_j)/\mu_j}), rebuilt at its own mean for up to four Newton
#'   steps, and drawn as a multivariate t with 8 degrees of freedom around
#'   the last, so that its tails are heavier than the conditional's; the
#'   reverse proposal is built the same way from the proposed value and the
#'   ratio makes the step exact. The acceptance rates are high: on lme4's
#'   \code{grouseticks} (\code{TICKS ~ YEAR + cHEIGHT + (1 | LOCATION)})
#'   about 0.89 for the fixed block and 0.93 for the units, and about 0.88
#'   for units of 10 counts with a random slope. The rest of the iteration
#'   (the effects' covariance, the mixture, the labels' moves) is the
#'   gaussian model's, as it does not see the likelihood; of the moves that
#'   change the predictor, the shift along fixed columns that lie in the
#'   units' spans (such as a unit-level covariate) stays, as it changes only
#'   the priors, while the translations and scalings of the effects and the
#'   shift along columns near the spans are off. A further grouping
#'   factor's levels take the same step, each level one block, and its
#'   covariance is drawn as under the normal model; the factors'
#'   translations against the mixture, the units and their parents change
#'   no predictor and stay (on \code{grouseticks} with \code{(1 | BROOD)}
#'   nested in \code{LOCATION} and \code{components = 1}, the defaults
#'   leave R-hat at most 1.14, the brood-level \code{YEAR} coefficient
#'   the slowest: run longer chains there). With \code{smooth} the penalized
#'   coefficients are one more block of the same kind, drawn first as under
#'   the normal model, its prior the normal of precision \eqn{K / \tau}
#'   (\eqn{K} the penalty, \eqn{\tau} the smooth's variance, drawn after it
#'   as under the normal model); the unit effects are not centred, since the
#'   centring would move the predictor. That block is accepted in about 0.79
#'   of the iterations on \code{grouseticks} with \code{s(HEIGHT, k = 8)}
#'   and about 0.75 for 40 simulated units with \code{s(x, k = 10)}, its
#'   curve within 0.6 standard errors of \code{mgcv::gam(..., method =
#'   "REML")}'s (\code{bench/poissmooth.R}). The marginal \code{log_lik}, which has no closed form, is by
#'   adaptive Gauss-Hermite quadrature (\code{\link{log_lik.korvelin}}). An iteration costs about five times
#'   a gaussian one (2,000 units of 10 counts, \code{bench/probit.R}), and
#'   its count steps run on one thread whatever \code{threads}. The chains start
#'   from a Poisson \code{glm} fit without the unit effects; \code{sigma2}
#'   is 1 in every draw and \code{sigma()} gives 1, as lme4 does.
#'
#'   Gamerman, D. (1997). Sampling from the posterior distribution in
#'   generalized linear mixed models. \emph{Statistics and Computing} 7,
#'   57--68.
#'
#'   Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and
#'   polychotomous response data. \emph{Journal of the American Statistical
#'   Association} 88, 669--679.
#'
#'   Polson, N. G., Scott, J. G. and Windle, J. (2013). Bayesian inference
#'   for logistic models using Polya-Gamma latent variables. \emph{Journal of
#'   the American Statistical Association} 108, 1339--1349.
#' @param ... not used: a name given here that \code{korvelin()} does not
#'   have (\code{correlation}, \code{REML}, ...) is an error that names it,
#'   without evaluating its value.
#' @param threads number of threads of the compiled sampler (1 to 1024).
#'   Only the work between random draws runs in parallel (design products,
#'   the units' systems, the allocation's distances), with every sum in its
#'   serial order: the draws are the same for every number of threads.
#'   Chains run in parallel through \pkg{future.apply} instead (see "Chains
#'   and random numbers").
#' @param checkpoint \code{NULL}, or a file path: the run then goes in
#'   segments of \code{checkpoint_every} iterations and after each writes
#'   every chain's state and draws so far to this file (to a new file in its
#'   directory first, then renamed over it, so that it is never half
#'   written). \code{\link{korvelin_resume}} goes on from it after an
#'   interruption, as does this same call: when the file exists and holds a
#'   checkpoint of this data and model the run goes on from it; a
#'   checkpoint of other data or of another model, prior, sampler or
#'   schedule, a truncated or corrupt file or one of another version of
#'   korvelin is an error that leaves the file as it is. The fit is the
#'   same as without checkpoints, to rounding, and bit for bit when
#'   \code{checkpoint_every} is a multiple of 64 (see
#'   \code{\link{korvelin_continue}}).
#' @param checkpoint_every iterations between two checkpoints, a positive
#'   whole number.
#' @section Chain state: Every fit keeps each chain's state at its end in
#'   \code{fit$state}, from which \code{\link{korvelin_continue}} and
#'   checkpoints go on: per chain the sampler's state (\code{sampler}: the
#'   iteration and thinning counters, the error precision, \code{alpha}, the
#'   penalized variance, the fixed coefficients with their means and
#'   variances, the penalized coefficients, the unit effects, their average,
#'   variances, full covariance and its inverse, the half-t auxiliaries,
#'   the base distribution, the component locations, the labels, counts,
#'   stick fractions and their complements, the weights, and per further
#'   grouping factor its effects, variances, covariance, its inverse and
#'   auxiliaries; all on the sampler's scale), the chain's random-number
#'   state at its end (\code{rng}, its \code{.Random.seed}) and its sum of
#'   unit effects over the draws (\code{effect_sum}). The units' means and
#'   the factors' fits follow from these and the sampler's sums over the
#'   rows are formed afresh, so the state takes about \eqn{8 q n + 4 n} bytes
#'   for \eqn{n} units and \eqn{q} random columns plus a few numbers per
#'   component and coefficient. The moves have no adaptive settings to keep.
#' @return An object of class \code{korvelin}: a list with the draws of every
#'   chain (\code{draws}, one matrix per chain with named columns:
#'   \code{sigma2}, \code{beta[...]} (population-level coefficients),
#'   \code{beta_mean[...]},
#'   \code{beta_var[...]}, \code{smooth[...]}, \code{smooth_var},
#'   \code{b[unit,column]} (the units in \code{keep}),
#'   \code{effect_var[...]}, \code{effect_cov[a,b]} (correlated effects
#'   only), \code{base_mean[...]},
#'   \code{base_var[...]}, \code{n_clusters}, \code{alpha},
#'   \code{w[k]}, \code{loc[k,column]}), the units' component labels
#'   (\code{labels}, one matrix per chain, raw when \code{components} is at
#'   most 255, else integer; \code{as.integer()} reads either), the model
#'   description and the settings. Use its
#'   methods: \code{print}, \code{summary}, \code{plot},
#'   \code{\link[=coef.korvelin]{fixef}} and \code{coef}, \code{fitted}, \code{residuals}, \code{predict}, \code{ranef},
#'   \code{\link{clusters}}, \code{\link[=density.korvelin]{density}},
#'   \code{\link[=VarCorr.korvelin]{VarCorr}}, \code{\link{log_lik}} with
#'   \code{\link[=loo.korvelin]{loo}} and \code{waic}, the
#'   \link[=accessors]{accessors} (\code{sigma}, \code{vcov},
#'   \code{confint}, \code{model.frame}, \code{formula}, \code{nobs}),
#'   \code{\link[=logLik.korvelin]{logLik}},
#'   \code{\link[=simulate.korvelin]{simulate}},
#'   \code{\link[=tidy.korvelin]{tidy}}, \code{glance} and \code{augment},
#'   \code{\link[=posterior_predict.korvelin]{posterior_predict}},
#'   \code{posterior_epred}, \code{posterior_linpred} and \code{pp_check},
#'   \code{as.mcmc.list} and every \code{posterior::as_draws_*} form.
#' @seealso \code{\link{clusters}}, \code{\link{korvelin_priors}},
#'   \code{\link{dp_alpha}}.
#' @examples
#' data(Orthodont, package = "nlme")
#' fit <- korvelin(distance ~ age + Sex, random = ~ 1 | Subject,
#'                 data = Orthodont, components = 5, iter = 400, burnin = 200,
#'                 chains = 2, seed = 1, progress = FALSE)
#' fit
#' fixef(fit)
#' head(ranef(fit)$Subject)
#' head(coef(fit)$Subject)
#' # The same model with lme4's syntax
#' fit2 <- korvelin(distance ~ age + Sex + (1 | Subject), data = Orthodont,
#'                  components = 5, iter = 400, burnin = 200, chains = 2,
#'                  seed = 1, progress = FALSE)
#' @importFrom stats gaussian
#' @export
korvelin <- function(formula, random, data, smooth = NULL, components = 10,
                     alpha = dp_alpha(shape = 2, rate = 2),
                     priors = korvelin_priors(), iter = 2000,
                     burnin = floor(iter / 2), thin = 1, chains = 4,
                     seed = NULL, init = c("fit", "zero", "clusters"), base = c("components", "units"),
                     sampler = c("split-merge", "moves", "blocked"),
                     progress = interactive(), na.action, standardize = TRUE,
                     subset, weights, keep = NULL, threads = 1, mixture = NULL,
                     family = gaussian(), checkpoint = NULL, checkpoint_every = 500,
                     offset = NULL, ...) {
  cl <- match.call()
  .check_dots(match.call(expand.dots = FALSE)$...)
  if (!missing(weights)) {
    .fail("weights", "are not supported: the model has one error variance for every observation")
  }
  if (missing(formula)) .fail("formula", "is missing")
  # A bar term given as `random` would be evaluated as arithmetic on the
  # grouping variable: it is read unevaluated first.
  if (missing(random)) random <- NULL else .check_random_expr(substitute(random))
  if (missing(data)) {
    # lmer(formula, data) habits put the data where `random` is.
    if (is.data.frame(random)) {
      .fail("data", "is missing: the data frame given second is taken as 'random'; write data = ...")
    }
    .fail("data", "is missing")
  }
  family <- .check_family(family)
  base <- .match_choice(base, c("components", "units"), "base")
  sampler <- .match_choice(sampler, c("split-merge", "moves", "blocked"), "sampler")
  if (identical(init, 0) || identical(init, 0L)) init <- "zero"
  init <- .match_choice(init, c("fit", "zero", "clusters"), "init")
  .check_number(components, "components", whole = TRUE, min = 1, max = .Machine$integer.max)
  .check_number(iter, "iter", whole = TRUE, min = 1)
  .check_number(burnin, "burnin", whole = TRUE, min = 0)
  .check_number(thin, "thin", whole = TRUE, min = 1)
  .check_number(chains, "chains", whole = TRUE, min = 1)
  .check_number(threads, "threads", whole = TRUE, min = 1)
  if (threads > 1024) .fail("threads", "must be at most 1024 (got ", format(threads), ")")
  if (burnin >= iter) .fail("burnin", "must be smaller than 'iter'")
  nKeep <- (iter - burnin) %/% thin
  if (nKeep < 1) .fail("thin", "leaves no draw to keep after the burn-in")
  if (iter > .Machine$integer.max) .fail("iter", "is too large")
  if (!is.null(seed)) {
    .check_number(seed, "seed", whole = TRUE, min = -.Machine$integer.max,
                  max = .Machine$integer.max)
  }
  .check_flag(progress, "progress")
  .check_flag(standardize, "standardize")
  .check_checkpoint(checkpoint, checkpoint_every)
  if (is.numeric(alpha) && length(alpha) == 1L) {
    alpha <- tryCatch(dp_alpha(value = alpha), error = function(e) {
      .fail("alpha", "must be positive or a dp_alpha() object")
    })
  }
  if (!inherits(alpha, "dp_alpha")) .fail("alpha", "must be a dp_alpha() object or a positive number")
  if (is.list(priors) && !inherits(priors, "korvelin_priors")) {
    bad <- setdiff(names(priors), names(formals(korvelin_priors)))
    if (is.null(names(priors)) || length(bad)) {
      .fail("priors", "has unknown entries: ", paste(bad, collapse = ", "))
    }
    priors <- do.call(korvelin_priors, priors)
  }
  if (!inherits(priors, "korvelin_priors")) .fail("priors", "must come from korvelin_priors()")
  priors <- do.call(korvelin_priors, unclass(priors))
  if (missing(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) .fail("na.action", "must be a function such as na.omit")

  sub <- if (missing(subset)) NULL else eval(substitute(subset), data, parent.frame())
  offsetExpr <- substitute(offset)
  offsetArg <- .offset_argument(offsetExpr, data, parent.frame())
  model <- .build_model(formula, random, smooth, data, na.action, standardize, sub, mixture,
                        family, offsetArg)
  if (!is.null(offsetArg)) {
    model$offset_expr <- offsetExpr
    model$offset_env <- parent.frame()
  }
  .warn_response(model)
  components <- .cap_components(components, model)
  nIter <- burnin + thin * nKeep
  kept <- .keep_units(keep, model$units)
  .check_components(components, model, nKeep, chains,
                    if (isFALSE(getOption("korvelin.compact_record", TRUE))) NULL else kept)
  args <- .model_args(model, priors, alpha, components, burnin, nKeep, thin,
                      .Machine$integer.max)
  options <- c(attr(args, "options"), .sampler_moves(sampler),
               if (sampler != "blocked") .block_moves(args, exact = .is_count(model) && !.is_negbin(model)),
               if (sampler != "blocked" && length(model$factors)) list(translateFactors = TRUE),
               if (sampler != "blocked") .integrated_fixed(args, model),
               .satellite_moves(sampler),
               .moves_every(args, sampler, model))
  attr(args, "options") <- NULL
  options <- c(options, list(threads = as.integer(threads)))
  covariance <- isTRUE(options$effectCovariance)
  store <- function(raw, sum0 = NULL) {
    .dpm_draws(raw, model, as.integer(components), kept, covariance, sum0)
  }
  start <- if (init != "zero") {
    point <- .start_point(args, options)
    groups <- .start_groups(init, args)
    function(a, o) .start_chain(point, a, o, groups)
  }
  setup <- list(
    call = cl, kept = kept, model = model, args = args, options = options,
    priors = priors, alpha = alpha, base = base, sampler = sampler, seed = seed, init = init,
    settings = list(iter = iter, burnin = burnin, thin = thin, nKeep = nKeep,
                    chains = as.integer(chains), components = as.integer(components)))
  if (!is.null(checkpoint)) {
    return(.run_checkpointed(setup, checkpoint, checkpoint_every, progress, threads))
  }
  chainsOut <- .run_chains(args, base, as.integer(chains), seed, progress, options,
                           store = store, nIter = nIter, start = start, last = nIter,
                           record = .record_options(model, kept))
  .finish_fit(setup, chainsOut)
}

# The run options of a record of only what the fit keeps (see .dpm_draws):
# the kept units' effects, the labels apart, as compact as K allows, and
# every unit's sums on the data's scale formed by the sampler draw by draw.
# With options(korvelin.compact_record = FALSE), NULL: the sampler then
# records every unit's effects and labels, as the plain entry points do,
# and the same fit is formed from them.
.record_options <- function(model, kept) {
  if (isFALSE(getOption("korvelin.compact_record", TRUE))) return(NULL)
  sc <- model$scale
  list(compactRecord = TRUE, keptUnits = as.integer(kept), unitNames = model$units,
       sumMap = list(scale = as.double(diag(sc$Z$T)), shift = as.double(sc$Z$shift),
                     fixedScale = as.double(sc$X$T), fixedShift = as.double(sc$X$shift),
                     fixedCross = as.double(sc$X$cross),
                     lendColumn = if (isTRUE(model$lend)) as.integer(sc$Z$j0) else 0L))
}

# The fit from its description and every chain's draws and state, with the
# checks after a fit.
.finish_fit <- function(setup, chainsOut) {
  fit <- structure(c(setup[c("call")], list(
    draws = lapply(chainsOut, `[[`, "draws"),
    labels = lapply(chainsOut, `[[`, "labels"),
    effect_sum = Reduce(`+`, lapply(chainsOut, `[[`, "effect_sum"))),
    setup[setdiff(names(setup), c("call", "args"))],
    list(state = lapply(chainsOut, function(ch) c(ch$state, list(effect_sum = ch$effect_sum))))),
    class = "korvelin")
  .warn_convergence(fit)
  .warn_truncation(fit)
  fit
}

# The sampler's arguments of a fit (the designs, the response and the
# priors on the sampler's scale), rebuilt from its model when asked for:
# the fit does not keep a copy of them.
.fit_args <- function(fit) {
  kept <- .subset2(fit, "args")
  if (!is.null(kept)) return(kept)
  st <- .subset2(fit, "settings")
  a <- .model_args(.subset2(fit, "model"), .subset2(fit, "priors"), .subset2(fit, "alpha"),
                   st$components, st$burnin, st$nKeep, st$thin, .Machine$integer.max)
  attr(a, "options") <- NULL
  a
}

#' @export
`$.korvelin` <- function(x, name) {
  if (identical(name, "args")) return(.fit_args(x))
  .subset2(x, name, exact = FALSE)
}

# Names in `...` are arguments of other fitting functions (nlme's
# correlation, lme4's REML): named, never evaluated.
.check_dots <- function(dots) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  named <- nm[nzchar(nm)]
  if (length(named)) {
    .fail(paste(named, collapse = "', '"), if (length(named) > 1L) "are not arguments" else
            "is not an argument", " of korvelin()")
  }
  stop("korvelin() takes no further unnamed arguments (got ", length(dots),
       "): name every argument after 'data'", call. = FALSE)
}

.check_random_expr <- function(e) {
  inner <- .strip_parens(e)
  if (is.call(e) && .is_bar(inner)) {
    .fail("random", "must be a one-sided formula: write random = ~ ", .deparse1(inner),
          ", or put (", .deparse1(inner), ") in 'formula'")
  }
  invisible()
}

# The response's family as glm takes it (a family object, its function or
# its name), checked against those fitted: the normal with the identity link
# and the binomial with the logit or probit link. Gives list(family, link).
.check_family <- function(family) {
  available <- paste0("the binomial family with the logit or probit link (binomial(), ",
                      "binomial(link = \"probit\")), poisson (log link), negbinomial() (log link) ",
                      "and gaussian (identity link) are available")
  fam <- family
  if (is.character(fam) && length(fam) == 1L && !is.na(fam)) {
    env <- parent.frame(2)
    fn <- tryCatch(get(fam, mode = "function", envir = env), error = function(e) NULL)
    if (is.null(fn)) .fail("family", sQuote(fam, FALSE), " is not a family: ", available)
    fam <- fn
  }
  if (is.function(fam)) {
    fam <- tryCatch(fam(), error = function(e) .fail("family", conditionMessage(e)))
  }
  if (!inherits(fam, "family") || !is.character(fam$family) || !is.character(fam$link)) {
    .fail("family", "must be a family such as binomial(link = \"probit\") or gaussian(), ",
          "its function or its name: ", available)
  }
  name <- fam$family
  link <- fam$link
  links <- list(gaussian = c("identity", "log", "inverse"),
                binomial = c("logit", "probit", "cauchit", "log", "cloglog"),
                poisson = c("log", "identity", "sqrt"), negbinomial = "log")
  if (!is.null(links[[name]]) && !(link %in% links[[name]])) {
    .fail("family", name, " has no link ", sQuote(link, FALSE), " (its links are ",
          paste(links[[name]], collapse = ", "), "): ", available)
  }
  ok <- (name == "gaussian" && link == "identity") ||
    (name == "binomial" && link %in% c("logit", "probit")) || (name %in% c("poisson", "negbinomial") && link == "log")
  if (!ok) {
    .fail("family", name, "(link = \"", link, "\") is not available: ", available,
          if (name == "binomial") "; for other links use lme4::glmer for now"
          else if (name == "gaussian") "; transform the response instead"
          else "; for other families use lme4::glmer for now")
  }
  list(family = name, link = link)
}

# Whether a model's response is binary (the binomial family, probit or logit
# link), and the inverse of its link, the mean response given eta.
.is_binary <- function(model) identical(model$family$family, "binomial")
.is_logit <- function(model) .is_binary(model) && identical(model$family$link, "logit")
.inv_link <- function(model) .family_ops(model)$inv_link

# The model's family and link (fits from before families: gaussian).
.family_of <- function(model) {
  if (is.null(model$family)) list(family = "gaussian", link = "identity") else model$family
}

# The run option that draws the fixed coefficients with the unit effects
# integrated out (then the effects given them): for the binary families and
# the negative binomial, whose steps are normal given their weights or
# latent values, unless options(korvelin.integrated_fixed = FALSE). The log
# link's steps have no such form, and centred effects (under a smooth) are
# not the effects' prior that the integration takes. The normal family
# keeps the draw given the effects: on bench/mixing.R's S1 without its
# spline the coefficients' ESS per second rose by about 30% but alpha's
# fell by about 25% and the number of clusters' by about 20%.
.integrated_fixed <- function(args, model) {
  on <- getOption("korvelin.integrated_fixed", TRUE)
  if (!isTRUE(on) && !isFALSE(on)) {
    .fail("options(korvelin.integrated_fixed)", "must be TRUE or FALSE")
  }
  if (!on || args$nPenalized > 0L || args$effectDim == 0L || args$nFixed == 0L) return(list())
  if (!.is_binary(model) && !.is_negbin(model)) return(list())
  list(integratedFixed = TRUE)
}

# The run option of the located splits and merges (satelliteMoves), off
# unless options(korvelin.satellite_moves = TRUE), and then only in the
# split-merge sampler: on U20k they merge the small clusters that split-merge
# cannot, but did not raise n_clusters' ESS over 4 chains and five seeds
# (bench/MIXING.md, "Small components beside large ones").
.satellite_moves <- function(sampler) {
  on <- getOption("korvelin.satellite_moves", FALSE)
  if (!isTRUE(on) && !isFALSE(on)) {
    .fail("options(korvelin.satellite_moves)", "must be TRUE or FALSE")
  }
  if (on && sampler == "split-merge") list(satelliteMoves = TRUE) else list()
}

# The run options of each sampler's mixture moves.
.sampler_moves <- function(sampler) {
  switch(sampler,
    blocked = list(),
    moves = list(alphaGivenLabels = TRUE, labelSwaps = TRUE),
    "split-merge" = list(alphaGivenLabels = TRUE, labelSwaps = TRUE,
                         splitMerge = TRUE, collapsedLabels = TRUE))
}

# The iterations of the moves beyond the blocked sweep (run options
# movesEvery and scaleEvery). On a small model a blocked sweep takes a few
# microseconds and the moves' costs, fixed per iteration or per component,
# dominate it: with 60 units they cost 1.6 blocked sweeps. What the moves
# buy there, the mixing of alpha and the clusters, they keep in every 16th
# iteration; the scales, which buy that of the effect variances, run in
# every second (bench/trust.R and bench/small.R). From 1,024 units on every
# move runs in every iteration, so that larger fits draw as before; below 32
# too, where a whole fit takes a fraction of a second and what counts is
# the mixing per iteration of the iterations asked for. The option
# korvelin.moves_every, when set, gives both periods (for the benches; one
# number for both).
.moves_every <- function(args, sampler, model) {
  if (sampler == "blocked" || args$effectDim == 0L) return(list())
  every <- getOption("korvelin.moves_every")
  if (is.null(every) && !identical(model$family$family, "gaussian")) {
    # Under the other families every row draws a latent value or a weight
    # (or takes a Metropolis step): the sweep then costs several times the
    # moves even on small models, and skipping them would save little time
    # while the district sd of Contraception lost half its ESS.
    every <- 1L
  } else if (is.null(every)) {
    n <- args$nUnits
    m <- if (n < 32) 1L else min(16L, max(1L, 1024L %/% n))
    every <- c(m, min(2L, max(1L, m %/% 8L)))
  }
  every <- rep_len(as.integer(every), 2L)
  list(movesEvery = every[1], scaleEvery = every[2])
}

# Every kept draw records the mixture, K weights and K x q locations, so the
# truncation level is bounded by the result's width (an R matrix has at most
# .Machine$integer.max columns) and by the memory the kept draws of every
# chain and the K-sized state take; past either bound the run could only fail
# late or exhaust the machine.
.check_components <- function(components, model, nKeep, chains, kept = NULL) {
  q <- ncol(model$Z)
  n <- length(model$units)
  P <- if (is.null(model$sblock)) 0 else ncol(model$sblock$design) + 1
  # A compact record (kept the units in `kept`) holds only those units'
  # effects in a draw, and the labels apart, a byte each up to 255
  # components (4 above): counted here in doubles' worth of columns.
  unitWidth <- if (is.null(kept)) 2 * q * n + n else q * length(kept)
  labelWidth <- if (is.null(kept)) 0 else n * if (components <= 255) 1 / 8 else 1 / 2
  fixedWidth <- 1 + 3 * length(model$fixed_block) + P + unitWidth + 3 * q + 2 +
    if (isTRUE(model$correlated)) q * (q - 1) / 2 else 0
  perComponent <- 1 + q
  widest <- floor((.Machine$integer.max - fixedWidth) / perComponent)
  if (components > widest) {
    .fail("components", "must be at most ", format(widest, big.mark = ","), " with ", n,
          " units and ", q, " random column", if (q > 1) "s",
          ": every draw records ", perComponent, " columns per component and has at most ",
          format(.Machine$integer.max, big.mark = ","), " columns (got ", format(components), ")")
  }
  # The draws are held twice (the sampler's result and its named copy); the
  # mixture's state takes 16 + 4q doubles per component, as the compiled
  # check counts it.
  avail <- .available_memory()
  draws <- 2 * chains * nKeep
  state <- 16 + 4 * q
  fits <- floor((avail / 8 - draws * (fixedWidth + labelWidth)) / (draws * perComponent + state))
  if (components > fits) {
    need <- 8 * (draws * (fixedWidth + labelWidth + perComponent * components) + state * components)
    .fail("components", "must be at most ", format(max(fits, 0), big.mark = ","), " here (got ",
          format(components), "): ", chains, " chain", if (chains > 1) "s", " of ", nKeep,
          " kept draws of ", format(fixedWidth + perComponent * components, big.mark = ",", scientific = FALSE),
          " columns would need ", .format_bytes(need), " of memory, more than the ",
          .format_bytes(avail), " available")
  }
  invisible()
}

# Memory the session may still take: options(korvelin.max_memory) in bytes
# when set, else the kernel's estimate where there is one, else a
# conservative 16 GiB.
.available_memory <- function() {
  cap <- getOption("korvelin.max_memory")
  if (!is.null(cap)) {
    .check_number(cap, "options(korvelin.max_memory)", positive = TRUE)
    return(cap)
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*", "\\1", line)))
  if (length(kb) == 1L && is.finite(kb) && kb > 0) kb * 1024 else 16 * 1024^3
}

.format_bytes <- function(b) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  k <- max(1, min(length(units), floor(log(max(b, 1), 1024)) + 1))
  sprintf("%.3g %s", b / 1024^(k - 1), units[k])
}

# After a fit, as rstan does: a warning that names every label-invariant
# quantity whose R-hat exceeds 1.05 or whose bulk ESS is below 100. Quantities
# that do not move (a fixed alpha, one component) have no diagnostics, but
# an n_clusters that stays at the truncation level is the sign of a
# truncation that binds, not of a settled chain.
.warn_convergence <- function(fit) {
  if (!isTRUE(getOption("korvelin.check_convergence", TRUE))) return(invisible(NULL))
  vars <- .population_vars(fit)
  arr <- as_draws_array.korvelin(fit, pars = vars)
  bad <- character(0)
  K <- fit$settings$components
  for (v in vars) {
    x <- posterior::extract_variable_matrix(arr, v)
    if (v == "n_clusters" && K > 1L && length(x) >= 2 && all(x == K)) {
      bad <- c(bad, sprintf("n_clusters (at 'components', %d, in every draw: raise 'components')", K))
      next
    }
    if (!all(is.finite(x)) || length(x) < 2 || stats::var(as.vector(x)) == 0) next
    rh <- if (ncol(x) > 1) suppressWarnings(posterior::rhat(x)) else NA_real_
    es <- suppressWarnings(posterior::ess_bulk(x))
    why <- c(if (is.finite(rh) && rh > 1.05) sprintf("R-hat %.2f", rh),
             if (is.finite(es) && es < 100) sprintf("bulk ESS %.0f", es))
    if (length(why)) bad <- c(bad, sprintf("%s (%s)", v, paste(why, collapse = ", ")))
  }
  if (length(bad)) {
    warning(structure(class = c("korvelin_convergence", "warning", "condition"), list(
      message = paste0("The chains have not converged or mix slowly for: ",
                       paste(bad, collapse = "; "),
                       ". Run longer chains (a larger 'iter'), and check summary() and plot()."),
      call = NULL)))
  }
  invisible(bad)
}

# Saves the caller's random-number kind and state; the function returned puts
# them back.
.save_rng <- function() {
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    RNGkind(kind[1], kind[2], kind[3])
    if (had) assign(".Random.seed", old, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# One L'Ecuyer-CMRG stream per chain, derived from `seed`; the caller's
# random-number kind and state are left as they were.
.chain_streams <- function(seed, chains) {
  restore <- .save_rng()
  on.exit(restore())
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- vector("list", chains)
  s[[1]] <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  for (c in seq_len(chains - 1L) + 1L) s[[c]] <- parallel::nextRNGStream(s[[c - 1L]])
  s
}

# Each chain's raw draws go through `store` where the chain ran, so that a
# worker hands back only what the fit keeps.
#
# With `last`, each chain runs to that iteration and hands back its state
# (the sampler's, and its stream's .Random.seed at the end); with `states`
# it goes on from them instead of starting, each on its own saved stream.
# `record` (from .record_options) has the sampler record only what the fit
# keeps, each chain's sums going on from those of its state.
.run_chains <- function(args, base, chains, seed, progress, options = NULL,
                        store = identity, nIter = NULL, start = NULL, last = NULL,
                        states = NULL, record = NULL) {
  run <- function(chain) {
    opts <- if (progress) .progress_options(options, chain, chains, nIter) else options
    # A chain that goes on adds its draws to its sum so far.
    sum0 <- if (!is.null(states)) states[[chain]]$effect_sum
    if (!is.null(record)) {
      opts <- c(opts, record)
      if (!is.null(sum0)) opts$sumStart <- as.double(sum0)
    }
    a <- args
    from <- if (is.null(states)) 0L else states[[chain]]$sampler$iteration
    if (!is.null(last)) {
      a$nKeep <- .kept_between(from, last, a$burnin, a$thin)
      opts$lastIteration <- as.integer(last)
      opts$returnState <- TRUE
    }
    if (!is.null(states)) {
      opts$startState <- states[[chain]]$sampler
    } else if (!is.null(start)) {
      # The chain's own start, from its own stream, before the sampler's draws.
      s <- start(a, opts)
      a <- s$args
      opts <- s$options
    }
    raw <- .dpm_run(a, base, opts)
    out <- if (nrow(raw) == 0L) list(effect_sum = sum0) else if (is.null(sum0)) store(raw) else
      store(raw, sum0)
    if (!is.null(last)) {
      out$state <- list(sampler = attr(raw, "state"),
                        rng = get(".Random.seed", envir = globalenv(), inherits = FALSE))
    }
    out
  }
  if (is.null(seed) && chains == 1L && is.null(states)) return(list(run(1L)))
  streams <- if (!is.null(states)) {
    lapply(states, `[[`, "rng")
  } else {
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
    .chain_streams(seed, chains)
  }
  restore <- .save_rng()
  on.exit(restore())
  one <- function(chain) {
    # The saved stream carries its kind; a fresh one is L'Ecuyer-CMRG's.
    if (is.null(states)) RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", streams[[chain]], envir = globalenv())
    run(chain)
  }
  if (chains > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    # An interrupt here would leave the chains of other processes running,
    # and their workers busy for the next fit: they are stopped.
    watch <- .chain_watch()
    on.exit(.stop_chains(watch), add = TRUE)
    # Our own streams go in as future.seed, and are set again inside the
    # chain, so the draws do not depend on how the plan assigns workers.
    out <- future.apply::future_lapply(seq_len(chains), function(chain) {
      .watched_chain(chain, watch, one)
    }, future.seed = streams)
    watch$finished <- TRUE
    unlink(watch$dir, recursive = TRUE)
    stopped <- which(vapply(out, inherits, TRUE, "korvelin_interrupted"))
    if (length(stopped)) {
      stop("chain", if (length(stopped) > 1) "s", " ", paste(stopped, collapse = ", "),
           " stopped: interrupted in ", if (length(stopped) > 1) "their" else "its",
           " worker process", call. = FALSE)
    }
    out
  } else {
    lapply(seq_len(chains), one)
  }
}

# Where the chains run by future note their process: `run` with the process
# id when a chain starts, `done` when it ends; `stop` once the calling
# process gives up on them.
.chain_watch <- function() {
  dir <- tempfile("korvelin-chains-")
  dir.create(dir)
  w <- new.env(parent = emptyenv())
  w$dir <- dir
  w$main <- Sys.getpid()
  w$host <- .chain_host()
  w$finished <- FALSE
  w
}

.chain_host <- function() Sys.info()[["nodename"]]

.chain_note <- function(watch, chain, what) {
  f <- file.path(watch$dir, sprintf("%d.%s", chain, what))
  # Written whole, then renamed: the calling process never reads half a note.
  # A worker on another machine cannot write here, and is not stopped; one
  # that shares the folder names its machine, so that no process of the same
  # number on the calling machine is signalled in its place.
  try({
    writeLines(c(as.character(Sys.getpid()), .chain_host()), paste0(f, ".part"))
    file.rename(paste0(f, ".part"), f)
  }, silent = TRUE)
}

# A chain in another process turns an interrupt into a value, so that its
# worker answers and is free for the next fit; R's cluster workers drop the
# task they were interrupted in without answering. In the calling process
# (a sequential plan) interrupts stop the fit as usual.
.watched_chain <- function(chain, watch, run) {
  if (Sys.getpid() == watch$main) return(run(chain))
  interrupted <- structure(list(chain = chain), class = "korvelin_interrupted")
  stopping <- function() file.exists(file.path(watch$dir, "stop"))
  finish <- function(value) {
    force(value)
    .chain_note(watch, chain, "done")
    # The calling process may have read this chain as running before the
    # note: its interrupt must land here, not in the worker's own loop.
    if (stopping()) Sys.sleep(0.25)
    value
  }
  # The outer handler takes a second interrupt that lands in the first's.
  tryCatch(tryCatch({
    .chain_note(watch, chain, "run")
    finish(if (stopping()) interrupted else run(chain))
  }, interrupt = function(e) finish(interrupted)),
  interrupt = function(e) interrupted)
}

# Interrupts the chains that other processes still run. The stop note comes
# first: a chain that starts, or ends, after the look at the notes sees it.
.stop_chains <- function(watch) {
  # Windows has no interrupt to send: pskill would end the workers.
  if (watch$finished || !dir.exists(watch$dir) || .Platform$OS.type == "windows") {
    return(invisible())
  }
  file.create(file.path(watch$dir, "stop"))
  for (f in list.files(watch$dir, pattern = "^[0-9]+[.]run$", full.names = TRUE)) {
    if (file.exists(sub("[.]run$", ".done", f))) next
    note <- readLines(f, n = 2L, warn = FALSE)
    pid <- suppressWarnings(as.integer(note[1]))
    if (length(note) == 2L && identical(note[2], watch$host) && !is.na(pid) && pid != watch$main) {
      tools::pskill(pid, tools::SIGINT)
    }
  }
  invisible()
}
