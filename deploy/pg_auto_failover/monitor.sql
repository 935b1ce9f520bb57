-- pg_auto_failover's monitor, tuned so that a primary that is gone is replaced within about
-- 15 s instead of the default minute. Run once on the monitor's host, as its superuser:
--   psql -d pg_auto_failover -f monitor.sql
-- Each node's keeper takes keeper.conf, whose partition timeout stays below the demote
-- timeout here: a primary cut from the monitor and its standby has stopped taking writes
-- before its standby is promoted.

-- A node is asked every second, with one retry half a second later.
ALTER SYSTEM SET pgautofailover.health_check_period = 1000;
ALTER SYSTEM SET pgautofailover.health_check_timeout = 1000;
ALTER SYSTEM SET pgautofailover.health_check_max_retries = 1;
ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 500;
-- A node whose keeper has not reported for 4 s, and which failed its checks, is unhealthy.
ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 4000;
-- How long an unreachable primary is given to have demoted itself before its standby is
-- promoted: longer than the keepers' network_partition_timeout (6 s).
ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 8000;
SELECT pg_reload_conf();
