<!DOCTYPE html>
<html><head><title>{{TITLE:h}}</title></head>
<body>
<h1>{{TITLE:h}}</h1>
<p class="user">Signed in as {{USER:h}}</p>
