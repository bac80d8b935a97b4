# sample feed
203.0.113.190
