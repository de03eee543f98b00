# A private nginx for the benchmark scripts (sourced, POSIX sh): it runs from
# a folder of the caller's with its own configuration, pid file, temp paths
# and logs, listens on 127.0.0.1 only and is stopped by the caller; the
# system's nginx service is never started, stopped or reconfigured.
#
#   . bench/support/private-nginx.sh
#   nginx_find                                  # sets NGINX (installs nginx-light when missing)
#   nginx_start WORK PORT 'http lines' 'location lines'   # serves WORK/www; sets NGINX_PID
#   nginx_stop                                  # in the caller's exit trap

NGINX=
NGINX_PID=

nginx_find() {
  NGINX=$(command -v nginx 2>/dev/null || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
  if [ -z "$NGINX" ]; then
    echo "nginx is missing; installing it" >&2
    apt-get install -y nginx-light || apt-get install -y nginx
    NGINX=$(command -v nginx 2>/dev/null || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
  fi
  [ -n "$NGINX" ] || { echo "nginx could not be installed" >&2; exit 1; }
}

# Writes WORK/nginx.conf, checks it, starts nginx and waits until it has
# written its pid file (it listens by then). Exits on failure.
nginx_start() {
  _work=$1 _port=$2 _http=$3 _location=$4
  mkdir -p "$_work/www" "$_work/tmp" "$_work/logs"
  # nginx workers started by root run as an unprivileged user: let them read the files.
  chmod 755 "$_work" "$_work/www"
  cat > "$_work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $_work/nginx.pid;
error_log $_work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $_work/tmp/client_body;
  proxy_temp_path $_work/tmp/proxy;
  fastcgi_temp_path $_work/tmp/fastcgi;
  uwsgi_temp_path $_work/tmp/uwsgi;
  scgi_temp_path $_work/tmp/scgi;
  $_http
  server {
    listen 127.0.0.1:$_port;
    root $_work/www;
    $_location
  }
}
EOF
  "$NGINX" -t -p "$_work/" -c "$_work/nginx.conf" -e "$_work/logs/error.log" >/dev/null 2>&1 || {
    "$NGINX" -t -p "$_work/" -c "$_work/nginx.conf" -e "$_work/logs/error.log" >&2 || true
    echo "the private nginx config is refused" >&2
    exit 1
  }
  "$NGINX" -p "$_work/" -c "$_work/nginx.conf" -e "$_work/logs/error.log" &
  NGINX_PID=$!
  _i=0
  while [ ! -s "$_work/nginx.pid" ]; do
    if ! kill -0 "$NGINX_PID" 2>/dev/null || [ $_i -ge 100 ]; then
      echo "nginx did not start:" >&2
      cat "$_work/logs/error.log" >&2 || true
      exit 1
    fi
    sleep 0.1
    _i=$((_i + 1))
  done
}

# Graceful stop; gives up waiting after about five seconds.
nginx_stop() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    _i=0
    while kill -0 "$NGINX_PID" 2>/dev/null && [ $_i -lt 50 ]; do sleep 0.1; _i=$((_i + 1)); done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
  fi
}
